#!/usr/bin/env python3
"""Checks the naming of enumerators and constants in C++ sources.

  Enumerators are CamelCase: State::SchemeStart, Lane::Main.
  Constants of static storage duration (namespace scope, static members,
  static locals that are const) and every constexpr variable are kCamelCase.

The check reads the code itself, not a compiler's parse: comments, string and
character literals and preprocessor lines are blanked first, then braces are
classified (namespace, class, enum, block, initializer) so that a declaration
is judged by the scope it is in.

  naming.py FILE...            reports every misnamed declaration and fails
  naming.py --list FILE...     prints, tab-separated: file, line, kind, scope kind, name,
                               new name, enum name, enum class (0/1), line of the scope's '}'
  naming.py --self-test        checks the checker on a table of snippets
"""
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
ENUMERATOR_OK = re.compile(r"^[A-Z][A-Za-z0-9]*$")
CONSTANT_OK = re.compile(r"^k[A-Z][A-Za-z0-9]*$")
KEYWORDS = {
    "const", "constexpr", "constinit", "static", "inline", "extern", "thread_local", "mutable",
    "volatile", "unsigned", "signed", "long", "short", "int", "char", "bool", "float", "double",
    "auto", "void", "typename", "struct", "class", "enum", "union", "std", "operator",
}


SPECIAL = re.compile(r"""^[ \t]*#|//|/\*|\b(?:u8|u|U|L)?R"|"|'""", re.M)


def spaces(s):
    return re.sub(r"[^\n]", " ", s)


def blank(text):
    """Blanks comments, literals and preprocessor lines, keeping line breaks."""
    out = []
    pos, n = 0, len(text)
    while True:
        m = SPECIAL.search(text, pos)
        if not m:
            out.append(text[pos:])
            return "".join(out)
        i, tok = m.start(), m.group(0)
        out.append(text[pos:i])
        if tok.endswith("#"):
            j = i
            while True:  # to the end of the line, following continuations
                j = text.find("\n", j)
                if j < 0:
                    j = n
                    break
                if text[j - 1] != "\\":
                    break
                j += 1
            out.append(spaces(text[i:j]))
            pos = j
        elif tok == "//":
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(spaces(text[i:j]))
            pos = j
        elif tok == "/*":
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(spaces(text[i:j]))
            pos = j
        elif tok.endswith('R"'):
            d = re.match(r'([^()\\\s]{0,16})\(', text[m.end():m.end() + 18])
            if not d:
                out.append(tok)
                pos = m.end()
                continue
            close = ")" + d.group(1) + '"'
            j = text.find(close, m.end() + d.end())
            j = n if j < 0 else j + len(close)
            out.append(" " * (len(tok) - 1) + '"' + spaces(text[m.end():j - 1]) + '"')
            pos = j
        else:
            c = tok
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and re.search(r"\b\d[\w']*$", text[max(0, i - 40):i]):
                out.append(" ")
                pos = i + 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else " " * (j - i))
            pos = j


TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|\"\s*\"|'\s*'|\S")


def tokens(code):
    line = 1
    pos = 0
    for m in TOKEN.finditer(code):
        line += code.count("\n", pos, m.start())
        pos = m.start()
        yield m.group(0), line


def strip_templates(toks):
    """Drops template parameter/argument lists: what is inside <...> never declares."""
    out = []
    depth = 0
    for t in toks:
        if t[0] == "<" and (depth > 0 or (out and (IDENT.fullmatch(out[-1][0]) or out[-1][0] in (">", "::")))):
            depth += 1
            continue
        if t[0] == ">" and depth > 0:
            depth -= 1
            continue
        if depth == 0:
            out.append(t)
    return out


def classify_brace(stmt):
    """What a '{' opens, judged by the tokens of the statement before it."""
    words = [t for t, _ in stmt]
    if not words:
        return "block"
    if "namespace" in words or (words[0] == "extern" and len(words) <= 2):
        return "namespace"
    flat = [t for t, _ in strip_templates(stmt)]
    if "enum" in flat and "(" not in flat:
        return "enum"
    if any(w in ("class", "struct", "union") for w in flat) and "(" not in flat and "=" not in flat:
        return "class"
    last = words[-1]
    if last in (")", "]", "else", "do", "try", "const", "noexcept", "override", "final", "mutable"):
        return "block"
    if last == ">" and "->" in words:
        return "block"
    if IDENT.fullmatch(last) and "->" in words and "=" not in words:
        return "block"
    return "init"


def camel(words):
    return "".join(w[:1].upper() + w[1:] for w in words if w)


def split_words(name):
    if name.startswith("k") and len(name) > 1 and name[1].isupper():
        name = name[1:]
    if "_" in name:
        parts = [p for p in name.split("_") if p]
        if name.isupper() or all(p.isupper() or p.isdigit() for p in parts):
            parts = [p.lower() for p in parts]
        return parts
    return [name]


def enumerator_name(name):
    words = split_words(name)
    if len(words) == 1 and words[0].isupper() and len(words[0]) > 1:
        words = [words[0].lower()]
    return camel(words)


def constant_name(name):
    words = split_words(name)
    if len(words) == 1 and words[0].isupper() and len(words[0]) > 1 and name == words[0]:
        words = [words[0].lower()]
    return "k" + camel(words)


def declarators(stmt):
    """The names a declaration statement declares, with their lines; [] for a function."""
    toks = strip_templates(stmt)
    names = []
    depth = 0
    expect_name = True  # a new declarator starts at the beginning and after each top-level ','
    prev = None
    for idx, (t, line) in enumerate(toks):
        if t in "([{":
            if depth == 0 and t == "(" and expect_name and prev and IDENT.fullmatch(prev[0]) \
                    and prev[0] not in KEYWORDS:
                return []  # a function (or a direct-initialised variable, left alone)
            if depth == 0 and expect_name and prev and IDENT.fullmatch(prev[0]) and prev[0] not in KEYWORDS:
                names.append(prev)
                expect_name = False
            depth += 1
        elif t in ")]}":
            depth -= 1
        elif depth == 0 and t == "=":
            if expect_name and prev and IDENT.fullmatch(prev[0]) and prev[0] not in KEYWORDS:
                names.append(prev)
            expect_name = False
        elif depth == 0 and t == ",":
            if expect_name and prev and IDENT.fullmatch(prev[0]) and prev[0] not in KEYWORDS:
                names.append(prev)
            expect_name = True
        if depth == 0 and t not in ",=":
            prev = (t, line)
    if expect_name and prev and IDENT.fullmatch(prev[0]) and prev[0] not in KEYWORDS:
        names.append(prev)
    return names


def top_level_const(spec):
    """Whether the type written before a declarator name is itself const."""
    words = [t for t, _ in strip_templates(spec)]
    if "&" in words or "&&" in words:
        return False
    if "*" in words:
        last_star = len(words) - 1 - words[::-1].index("*")
        return "const" in words[last_star + 1:]
    return "const" in words


def judge_declaration(stmt, scope):
    """Constants declared by one statement: [(name, line)]."""
    words = [t for t, _ in stmt]
    if not words or words[0] in ("using", "typedef", "friend", "return", "static_assert",
                                 "if", "for", "while", "switch", "case", "goto",
                                 "delete", "throw", "co_return", "else", "do", "default", "public",
                                 "private", "protected", "namespace", "operator"):
        return []
    if "operator" in words or "(" == words[0]:
        return []
    # Only what comes before the first top-level '=' is the declaration proper.
    head = []
    depth = 0
    for t in stmt:
        if t[0] in "([{":
            depth += 1
        elif t[0] in ")]}":
            depth -= 1
        if depth == 0 and t[0] == "=":
            break
        head.append(t)
    hw = [t for t, _ in head]
    if "constexpr" in hw:
        is_constant = True
    elif scope == "namespace" and "const" in hw and "extern" not in hw:
        is_constant = None  # decided per declarator below
    elif scope in ("class", "block") and "static" in hw and "const" in hw:
        is_constant = None
    else:
        return []
    names = declarators(stmt)
    if is_constant is None:
        if not names:
            return []
        first = next(i for i, t in enumerate(stmt) if t == names[0])
        if not top_level_const(stmt[:first]):
            return []
    return names


class Scope:
    def __init__(self, kind, line, name=None, scoped=False):
        self.kind = kind
        self.line = line  # where the '{' is
        self.end = None  # where the matching '}' is
        self.name = name  # an enum's name, None when anonymous
        self.scoped = scoped  # an enum class


def enum_head(stmt):
    words = [t for t, _ in strip_templates(stmt)]
    at = words.index("enum")
    scoped = at + 1 < len(words) and words[at + 1] in ("class", "struct")
    rest = words[at + (2 if scoped else 1):]
    name = rest[0] if rest and IDENT.fullmatch(rest[0]) else None
    return name, scoped


def check_file(path, text):
    """Yields (line, kind, scope, name) for each enumerator and constant declared."""
    code = blank(text)
    stack = [Scope("namespace", 0)]
    stmt = []
    enum_body = []
    for tok, line in tokens(code):
        scope = stack[-1]
        if scope.kind == "enum":
            if tok == "{":
                stack.append(Scope("init", line))
                continue
            if tok in (",", "}"):
                if enum_body and IDENT.fullmatch(enum_body[0][0]):
                    yield enum_body[0][1], "enumerator", scope, enum_body[0][0]
                enum_body = []
                if tok == "}":
                    stack.pop().end = line
                    stmt = []
                continue
            enum_body.append((tok, line))
            continue
        if scope.kind == "init":
            if tok == "{":
                # A lambda body inside an initializer can declare constants.
                kind = "block" if stmt and stmt[-1][0] in (")", "]") else "init"
                if kind == "block":
                    stmt = []
                stack.append(Scope(kind, line))
            elif tok == "}":
                stack.pop().end = line
            if stack[-1].kind == "init" or tok != "{":
                stmt.append((tok, line))
            continue
        if tok == "{":
            kind = classify_brace(stmt)
            if kind == "init":
                # Braced initialiser of a declaration: judged at its ';'.
                stmt.append((tok, line))
                stack.append(Scope("init", line))
                continue
            name, scoped = enum_head(stmt) if kind == "enum" else (None, False)
            stmt = []
            stack.append(Scope(kind, line, name, scoped))
            continue
        if tok == "}":
            if len(stack) > 1:
                stack.pop().end = line
            stmt = []
            continue
        if tok == ";":
            for name, nline in judge_declaration(stmt, scope.kind):
                yield nline, "constant", scope, name
            stmt = []
            continue
        if tok == ":" and scope.kind == "class" and stmt and \
                stmt[-1][0] in ("public", "private", "protected"):
            stmt = []
            continue
        stmt.append((tok, line))


def findings(path, text):
    """(line, kind, scope, name, new name) for each misnamed enumerator or constant."""
    for line, kind, scope, name in list(check_file(path, text)):
        if kind == "enumerator":
            if not ENUMERATOR_OK.match(name) or \
                    re.fullmatch(r"[A-Z0-9]*[A-Z][A-Z0-9]*[A-Z][A-Z0-9]*", name):
                yield line, kind, scope, name, enumerator_name(name)
        elif not CONSTANT_OK.match(name):
            yield line, kind, scope, name, constant_name(name)


SELF_TEST = [
    # (snippet, expected findings as (kind, name, new name))
    ("enum class Lane { Main, Bulk };", []),
    ("enum class End { exited, timed_out };",
     [("enumerator", "exited", "Exited"), ("enumerator", "timed_out", "TimedOut")]),
    ("enum : int { kAnyRun = -1, kAnyChar = -2 };",
     [("enumerator", "kAnyRun", "AnyRun"), ("enumerator", "kAnyChar", "AnyChar")]),
    ("enum class E : std::uint8_t { A = 1 << 2, B = f(3, 4), C };", []),
    ("enum class Platform { MacOS, V4, OK };", [("enumerator", "OK", "Ok")]),
    ("constexpr int kEof = -1;", []),
    ("constexpr std::size_t MAX_KEY_BYTES = 200;", [("constant", "MAX_KEY_BYTES", "kMaxKeyBytes")]),
    ("inline constexpr std::string_view asset_scheme = \"x\";",
     [("constant", "asset_scheme", "kAssetScheme")]),
    ("constexpr std::size_t MiB = 1024;", [("constant", "MiB", "kMiB")]),
    ("void f() { constexpr int n = 16; const int m = 3; int k = n; }", [("constant", "n", "kN")]),
    ("void f() { static const std::string s = \"a\"; static int c = 0; }",
     [("constant", "s", "kS")]),
    ("constexpr std::uint32_t base = 36, tmin = 1;",
     [("constant", "base", "kBase"), ("constant", "tmin", "kTmin")]),
    ("constexpr bool is_alpha(int c) { return c > 0; }", []),
    ("static constexpr char hex[] = \"0123\";", [("constant", "hex", "kHex")]),
    ("const char* name = \"x\"; const char* const kName = \"y\"; char* const bad = nullptr;",
     [("constant", "bad", "kBad")]),
    ("const std::string& ref(); const int& alias = other;", []),
    ("struct S { static constexpr int size = 3; const int member = 2; int f() const; };",
     [("constant", "size", "kSize")]),
    ("namespace a::b { const std::array<int, 2> table{{1, 2}}; }", [("constant", "table", "kTable")]),
    ("template <class T> constexpr T zero = T{};", [("constant", "zero", "kZero")]),
    ("auto f = [] { constexpr int limit = 4; return limit; };", [("constant", "limit", "kLimit")]),
    ("void f() { if constexpr (true) { g(); } for (int i = 0; i < 3; ++i) {} }", []),
    ("// constexpr int bad = 1;\nconst char* s = \"constexpr int bad = 2;\";", []),
    ("constexpr auto text = R\"JS(enum class X { bad_one };)JS\";", [("constant", "text", "kText")]),
    ("class C {\n  public:\n    static const int width = 3;\n};", [("constant", "width", "kWidth")]),
    ("int x = 1'000; constexpr int kOk = 2;", []),
    ("char c = '{'; enum class E { bad_x };", [("enumerator", "bad_x", "BadX")]),
    ("#define X(a) { a,\\\n b }\nconstexpr int y = 1;", [("constant", "y", "kY")]),
    ("std::expected<int, E> f(); constexpr Kind kind_of(int x);", []),
]


def self_test():
    failed = 0
    for snippet, want in SELF_TEST:
        got = [(kind, name, new) for _, kind, _, name, new in findings("<snippet>", snippet)]
        if got != want:
            failed += 1
            print(f"naming self-test: {snippet!r}\n  want {want}\n  got  {got}", file=sys.stderr)
    print(f"naming self-test: {len(SELF_TEST) - failed} of {len(SELF_TEST)} passed")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    listing = len(argv) > 1 and argv[1] == "--list"
    paths = argv[2:] if listing else argv[1:]
    bad = 0
    for path in paths:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
        for line, kind, scope, name, new in findings(path, text):
            bad += 1
            if listing:
                print(f"{path}\t{line}\t{kind}\t{scope.kind}\t{name}\t{new}\t{scope.name or ''}"
                      f"\t{int(scope.scoped)}\t{scope.end or ''}")
            else:
                print(f"{path}:{line}: {kind} '{name}' should be named like '{new}'")
    if bad and not listing:
        print(f"naming: {bad} misnamed enumerator(s)/constant(s)", file=sys.stderr)
    return 1 if bad and not listing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

/*
 * Reads JSON into Value trees, either from one string or chunk by chunk from a Source, and writes
 * Values back through a Writer. A private Parser makes one recursive descent pass over the input.
 * It enforces the node and depth limits of ReadLimits and rejects duplicate keys. At the first
 * error it throws a Failure, which run turns into a message with the byte offset. Numbers keep
 * their source text, and arrays of small integers are held packed as Bytes, which the accessors
 * and comparison treat as ordinary arrays.
 */
#include "platform/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "platform/json/writer.hpp"
#include "platform/text/utf8.hpp"

namespace webshell::json {

// The final return is reached only by a value outside the enumerators.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return "boolean";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

// ---- Value ------------------------------------------------------------------

Kind Value::kind() const {
    // By the alternative's type: a new alternative fails to compile here
    // until it is given its kind.
    return std::visit(
        []<class T>(const T&) {
            if constexpr (std::is_same_v<T, std::monostate>) {
                return Kind::Null;
            } else if constexpr (std::is_same_v<T, bool>) {
                return Kind::Boolean;
            } else if constexpr (std::is_same_v<T, NumberText>) {
                return Kind::Number;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return Kind::String;
            } else if constexpr (std::is_same_v<T, Array> || std::is_same_v<T, Bytes>) {
                // Packed byte arrays report Array, so code that switches on kind must use as_bytes
                // or to_array to reach their items.
                return Kind::Array;
            } else {
                static_assert(std::is_same_v<T, Object>, "a JSON value without a kind");
                return Kind::Object;
            }
        },
        v_);
}

std::optional<bool> Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::string_view> Value::number_text() const {
    if (const auto* n = std::get_if<NumberText>(&v_)) return std::string_view(n->text);
    return std::nullopt;
}

std::optional<double> Value::as_double() const {
    const auto* n = std::get_if<NumberText>(&v_);
    if (!n) return std::nullopt;
    double d = 0;
    const char* first = n->text.data();
    const char* last = first + n->text.size();
    // from_chars must consume the whole token and does not depend on the locale, so "1.5" reads
    // the same everywhere.
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return d;
}

namespace {
// A token with a fraction or exponent is never an integer, even when its value is whole: "1.0" and
// "1e2" give no int64 or uint64.
bool is_integer_token(std::string_view t) {
    return t.find_first_of(".eE") == std::string_view::npos;
}
}  // namespace

std::optional<std::int64_t> Value::as_int64() const {
    const auto* n = std::get_if<NumberText>(&v_);
    if (!n || !is_integer_token(n->text)) return std::nullopt;
    std::int64_t v = 0;
    const char* last = n->text.data() + n->text.size();
    auto r = std::from_chars(n->text.data(), last, v);
    // Past the int64 bounds from_chars reports out of range, so "9223372036854775808" gives
    // nullopt rather than a wrapped value.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> Value::as_uint64() const {
    const auto* n = std::get_if<NumberText>(&v_);
    // Any leading minus is refused outright, so even "-0" has no unsigned value.
    if (!n || !is_integer_token(n->text) || n->text.starts_with('-')) return std::nullopt;
    std::uint64_t v = 0;
    const char* last = n->text.data() + n->text.size();
    auto r = std::from_chars(n->text.data(), last, v);
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return v;
}

// A real Array is returned as a copy; packed bytes become one number Value per byte; any other
// kind gives an empty array.
Array Value::to_array() const {
    if (const Array* a = as_array()) return *a;
    Array out;
    if (const Bytes* b = as_bytes()) {
        out.reserve(b->size());
        for (std::uint8_t x : *b) out.push_back(number(std::to_string(x)));
    }
    return out;
}

std::size_t Value::array_size() const {
    if (const Array* a = as_array()) return a->size();
    if (const Bytes* b = as_bytes()) return b->size();
    // Non-arrays report zero, the same as an empty array.
    return 0;
}

const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    // A linear search that returns the first member with the key; parse rejects duplicate keys, so
    // a parsed object has at most one match.
    for (const Member& m : *o)
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Value::find(std::string_view key) {
    // The non-const overload reuses the const search; the cast only removes the const that
    // as_const added.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

bool Value::operator==(const Value& other) const {
    // An array held as Bytes and one held as Array compare element by element, so packed [1,2]
    // equals an Array of the numbers 1 and 2.
    if (kind() == Kind::Array && other.kind() == Kind::Array && v_.index() != other.v_.index())
        return to_array() == other.to_array();
    return v_ == other.v_;
}

// ---- Parser -----------------------------------------------------------------

namespace {

// Each read from a Source asks for up to 256 KiB, and all of a chunk is consumed before the next
// read overwrites the buffer.
constexpr std::size_t kSourceChunk = 256 * 1024;

struct Failure {
    std::string message;
};

// The parse functions read through p_ up to end_ and refill from the source only when p_ reaches
// end_. They throw Failure on any error, and only run catches it.
class Parser {
  public:
    // A string parser scans the text in place as its only chunk; with no source, fill returns
    // false at the end.
    Parser(std::string_view text, const ReadLimits& limits)
        : p_(text.data()), end_(text.data() + text.size()), start_(p_), limits_(limits) {}
    Parser(const Source& source, const ReadLimits& limits) : source_(&source), limits_(limits) {
        buf_.resize(kSourceChunk);
        p_ = end_ = start_ = buf_.data();
    }

    [[nodiscard]] std::expected<Value, std::string> run() {
        try {
            skip_ws();
            // If no byte is left after the white space, the input was empty or blank.
            if (peek() < 0) fail("the text is empty");
            Value v = parse_value(0);
            skip_ws();
            // Anything but white space after the top-level value is an error, as in "1 2".
            if (peek() >= 0) fail("unexpected " + describe(peek()) + " after the value");
            return v;
        } catch (Failure& f) {
            return std::unexpected(std::move(f.message));
        }
    }

  private:
    // ---- input
    bool fill() {
        if (!source_ || eof_) return false;
        auto n = (*source_)(buf_.data(), buf_.size());
        if (!n) throw Failure{std::move(n.error())};
        // base_ gains the length of each chunk that is used up, so offsets count from the start of
        // the whole input.
        base_ += static_cast<std::size_t>(end_ - start_);
        p_ = start_ = buf_.data();
        // A zero-byte read marks the end; later peeks return -1 without calling the source again.
        if (*n == 0) {
            eof_ = true;
            end_ = p_;
            return false;
        }
        // The count is capped at the buffer size, so end_ stays inside the buffer whatever the
        // source reports.
        end_ = p_ + std::min(*n, buf_.size());
        return true;
    }
    int peek() {
        // -1 stands for the end of input; bytes come back as 0..255, so no byte can be mistaken
        // for it.
        if (p_ == end_ && !fill()) return -1;
        return static_cast<unsigned char>(*p_);
    }
    void advance() { ++p_; }
    std::size_t offset() const { return base_ + static_cast<std::size_t>(p_ - start_); }

    [[noreturn]] void fail(std::string_view reason) { fail_at(offset(), reason); }
    [[noreturn]] void fail_at(std::size_t at, std::string_view reason) {
        // Messages read like "invalid JSON at byte 12: leading zero in a number".
        std::string m = "invalid JSON at byte ";
        append_uint(m, at);
        m += ": ";
        m += reason;
        throw Failure{std::move(m)};
    }
    static std::string describe(int c) {
        if (c < 0) return "end of text";
        // Printable ASCII other than space is quoted as 'x'; space, control bytes and bytes from
        // 0x7F up print in hex, so a newline gives "byte 0x0A".
        if (c > 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string s = "byte 0x";
        s.push_back(kHex[(c >> 4) & 0xF]);
        s.push_back(kHex[c & 0xF]);
        return s;
    }

    void skip_ws() {
        for (;;) {
            while (p_ != end_) {
                const char c = *p_;
                // Only the four JSON white space bytes are skipped; when a run of them reaches the
                // chunk end, the loop refills and goes on.
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
                ++p_;
            }
            if (!fill()) return;
        }
    }

    void count_node() {
        // Every value and container counts, so exactly max_nodes values are accepted and one more
        // fails.
        if (++nodes_ > limits_.max_nodes) {
            std::string r = "more than ";
            append_uint(r, limits_.max_nodes);
            r += " values";
            fail(r);
        }
    }

    void enter(std::size_t depth) {
        // depth counts the enclosing containers; with max_depth 2, [[1]] passes and [[[1]]] fails
        // at the third '['.
        if (depth + 1 > limits_.max_depth) {
            std::string r = "nesting deeper than ";
            append_uint(r, limits_.max_depth);
            r += " levels";
            fail(r);
        }
    }

    // ---- values
    Value parse_value(std::size_t depth) {
        const int c = peek();
        switch (c) {
            case '{':
                return parse_object(depth);
            case '[':
                return parse_array(depth);
            case '"': {
                count_node();
                std::string s;
                parse_string(s);
                return Value::string(std::move(s));
            }
            case 't':
                // A literal is checked before it is counted, so a malformed one reports its own
                // error.
                literal("true");
                count_node();
                return Value::boolean(true);
            case 'f':
                literal("false");
                count_node();
                return Value::boolean(false);
            case 'n':
                literal("null");
                count_node();
                return Value();
            default:
                // A number starts with '-' or a digit, and its text is kept as written, not
                // converted.
                if (c == '-' || (c >= '0' && c <= '9')) {
                    count_node();
                    std::string tok;
                    read_number(tok);
                    return Value::number(std::move(tok));
                }
                fail("unexpected " + describe(c) + ", expected a value");
        }
    }

    void literal(std::string_view word) {
        const std::size_t at = offset();
        for (char w : word) {
            // A mismatch is reported at the literal's first byte, so "nul" or "nulx" fails at the
            // 'n'.
            if (peek() != static_cast<unsigned char>(w)) fail_at(at, "invalid literal");
            advance();
        }
    }

    void digits(std::string& tok) {
        int c = peek();
        // At least one digit is required, so "-" alone, "1." and "1e" all fail here.
        if (c < '0' || c > '9') fail("expected a digit, found " + describe(c));
        do {
            tok.push_back(static_cast<char>(c));
            advance();
            c = peek();
        } while (c >= '0' && c <= '9');
    }

    // The fraction and exponent of a number whose integer part is in `tok`.
    void number_rest(std::string& tok) {
        int c = peek();
        if (c == '.') {
            tok.push_back('.');
            advance();
            digits(tok);
            c = peek();
        }
        if (c == 'e' || c == 'E') {
            tok.push_back(static_cast<char>(c));
            advance();
            c = peek();
            // The exponent sign is optional: "1e5", "1E+5" and "1e-5" are all accepted.
            if (c == '+' || c == '-') {
                tok.push_back(static_cast<char>(c));
                advance();
            }
            digits(tok);
        }
    }

    void read_number(std::string& tok) {
        if (peek() == '-') {
            tok.push_back('-');
            advance();
        }
        const int c = peek();
        // A leading 0 must stand alone as the integer part: "0.5" passes, while "012" and "-01"
        // fail.
        if (c == '0') {
            tok.push_back('0');
            advance();
            const int d = peek();
            if (d >= '0' && d <= '9') fail("leading zero in a number");
        } else {
            digits(tok);
        }
        number_rest(tok);
    }

    Value parse_array(std::size_t depth) {
        enter(depth);
        count_node();
        advance();  // '['
        skip_ws();
        if (peek() == ']') {
            advance();
            // An empty array comes back in packed form, as Bytes with no elements.
            return Value::bytes({});
        }
        Bytes packed;
        Array items;
        // The array stays packed while every element so far is an integer 0..255 with no fraction
        // or exponent. The first other element switches it to Array for good.
        bool is_packed = true;
        std::string tok;
        for (;;) {
            skip_ws();
            if (is_packed) {
                // OPTIMIZATION: runs of one to three digits each followed by a
                // comma are read straight from the chunk; anything else (the
                // last element, white space, a leading zero, a longer or other
                // number, a chunk's end) takes the general way below.
                std::uint8_t run[1024];
                std::size_t taken = 0;
                // At least four bytes must remain so that u[len], which can be u[3], lies inside
                // the chunk; near a chunk end the general path takes over.
                while (end_ - p_ >= 4) {
                    const auto* u = reinterpret_cast<const unsigned char*>(p_);
                    // The unsigned subtraction wraps any byte below '0' to a large value, so the
                    // single test d0 > 9 rejects every non-digit.
                    const unsigned d0 = u[0] - unsigned{'0'};
                    const unsigned d1 = u[1] - unsigned{'0'};
                    const unsigned d2 = u[2] - unsigned{'0'};
                    unsigned v = d0;
                    std::size_t len = 1;
                    if (d0 > 9) break;
                    if (d1 <= 9) {
                        // A zero followed by a digit is a leading zero, which the general path
                        // reports.
                        if (d0 == 0) break;
                        if (d2 <= 9) {
                            v = d0 * 100 + d1 * 10 + d2;
                            len = 3;
                            // "255," packs 255 and "256," breaks out; "1000," also breaks, because
                            // u[3] is '0' and not a comma.
                            if (v > 255) break;
                        } else {
                            v = d0 * 10 + d1;
                            len = 2;
                        }
                    }
                    // The element must be followed at once by a comma, so the last element, before
                    // ']', always takes the general path.
                    if (u[len] != ',') break;
                    run[taken++] = static_cast<std::uint8_t>(v);
                    p_ += len + 1;
                    // The 1024-byte stack buffer is flushed into packed each time it fills.
                    if (taken == sizeof run) {
                        packed.insert(packed.end(), run, run + taken);
                        taken = 0;
                    }
                }
                packed.insert(packed.end(), run, run + taken);
                skip_ws();  // a run may end before white space after a comma
                // The byte payload path; elements that are integers 0..255 go
                // straight into the byte vector.
                const int c = peek();
                if (c >= '0' && c <= '9') {
                    tok.clear();
                    const std::size_t at = offset();
                    unsigned v = 0;
                    int d = c;
                    do {
                        // Only the first four digits are added into v, which is enough to tell a
                        // value above 255 and keeps v from overflowing; tok keeps every digit.
                        if (tok.size() < 4) v = v * 10 + static_cast<unsigned>(d - '0');
                        tok.push_back(static_cast<char>(d));
                        advance();
                        d = peek();
                    } while (d >= '0' && d <= '9');
                    if (tok.size() > 1 && tok[0] == '0') fail_at(at, "leading zero in a number");
                    // "42" before ']' is packed, while "300", "1.5" or "2e1" reads the rest of its
                    // number and moves the array to the general form.
                    if (d != '.' && d != 'e' && d != 'E' && tok.size() <= 3 && v <= 255) {
                        packed.push_back(static_cast<std::uint8_t>(v));
                    } else {
                        number_rest(tok);
                        // The earlier bytes are unpacked before this number is pushed, so the
                        // elements keep their order.
                        unpack(packed, items);
                        is_packed = false;
                        count_node();
                        items.push_back(Value::number(tok));
                    }
                } else {
                    // A string, a negative number, a literal or a nested container ends the packed
                    // form and is parsed in full.
                    unpack(packed, items);
                    is_packed = false;
                    items.push_back(parse_value(depth + 1));
                }
            } else {
                items.push_back(parse_value(depth + 1));
            }
            skip_ws();
            const int c = peek();
            if (c == ',') {
                advance();
                continue;
            }
            if (c == ']') {
                advance();
                break;
            }
            // A trailing comma fails one step earlier: in "[1,]" parse_value reports an unexpected
            // ']' where it expected a value.
            fail("expected ',' or ']' in an array, found " + describe(c));
        }
        if (is_packed) return Value::bytes(std::move(packed));
        return Value::array(std::move(items));
    }

    // Leaving the packed form: the bytes so far become number values.
    void unpack(Bytes& packed, Array& items) {
        // The extra slot leaves room for the element that caused the switch.
        items.reserve(packed.size() + 1);
        for (std::uint8_t b : packed) {
            // Each byte is counted as a node as it becomes a Value here.
            count_node();
            items.push_back(Value::number(std::to_string(b)));
        }
        // Swapping with an empty vector frees the byte storage, not just its contents.
        Bytes().swap(packed);
    }

    Value parse_object(std::size_t depth) {
        enter(depth);
        count_node();
        advance();  // '{'
        Object members;
        skip_ws();
        if (peek() == '}') {
            advance();
            return Value::object(std::move(members));
        }
        for (;;) {
            skip_ws();
            // The key's offset is kept so that a duplicate among the first keys is reported where
            // the repeated key begins.
            const std::size_t key_at = offset();
            if (peek() != '"') fail("expected a string key, found " + describe(peek()));
            std::string key;
            parse_string(key);
            // While fewer than 16 members are held, each new key is compared with every earlier
            // one, which covers objects of up to 16 members.
            if (members.size() < 16) {
                for (const Member& m : members)
                    if (m.key == key) fail_at(key_at, duplicate(key));
            }
            skip_ws();
            if (peek() != ':') fail("expected ':' after an object key, found " + describe(peek()));
            advance();
            skip_ws();
            Value v = parse_value(depth + 1);
            members.push_back(Member{std::move(key), std::move(v)});
            skip_ws();
            const int c = peek();
            if (c == ',') {
                advance();
                continue;
            }
            if (c == '}') {
                advance();
                break;
            }
            fail("expected ',' or '}' in an object, found " + describe(c));
        }
        // Larger objects are checked once, after the closing brace, by sorting pointers to their
        // keys. Such a repeat is reported at the offset after the '}', not at the key.
        if (members.size() > 16) {
            // Objects beyond the linear check: sort the keys to find a repeat.
            std::vector<const std::string*> keys;
            keys.reserve(members.size());
            for (const Member& m : members) keys.push_back(&m.key);
            std::sort(keys.begin(), keys.end(),
                      [](const std::string* a, const std::string* b) { return *a < *b; });
            for (std::size_t i = 1; i < keys.size(); ++i)
                if (*keys[i] == *keys[i - 1]) fail(duplicate(*keys[i]));
        }
        return Value::object(std::move(members));
    }

    static std::string duplicate(const std::string& key) {
        std::string r = "duplicate key ";
        // The key is quoted and escaped as a JSON string, so any bytes it holds stay readable in
        // the message.
        escape_string(r, key);
        return r;
    }

    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                fail("expected a hexadecimal digit in a \\u escape, found " + describe(c));
            v = v * 16 + d;
            advance();
        }
        return v;
    }

    void parse_string(std::string& out) {
        advance();  // opening quote
        for (;;) {
            // Copy the run of plain ASCII bytes in this chunk at once.
            const char* run = p_;
            // Bytes other than control bytes, quote, backslash and non-ASCII are copied with one
            // append per chunk. The loop resumes after each escape or multi-byte sequence.
            while (p_ != end_) {
                const auto b = static_cast<unsigned char>(*p_);
                if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            const int c = peek();
            // End of input inside a string, such as an opening quote that is never closed, fails
            // here.
            if (c < 0) fail("unterminated string");
            if (c == '"') {
                advance();
                return;
            }
            // Raw bytes below 0x20, such as a literal newline, must be escaped in a JSON string.
            if (c < 0x20) fail("raw control character " + describe(c) + " in a string");
            if (c == '\\') {
                // Errors in an escape point at its backslash.
                const std::size_t at = offset();
                advance();
                const int e = peek();
                advance();
                switch (e) {
                    case '"':
                        out.push_back('"');
                        break;
                    case '\\':
                        out.push_back('\\');
                        break;
                    case '/':
                        out.push_back('/');
                        break;
                    case 'b':
                        out.push_back('\b');
                        break;
                    case 'f':
                        out.push_back('\f');
                        break;
                    case 'n':
                        out.push_back('\n');
                        break;
                    case 'r':
                        out.push_back('\r');
                        break;
                    case 't':
                        out.push_back('\t');
                        break;
                    case 'u': {
                        std::uint32_t cp = hex4();
                        // A low surrogate with no high surrogate before it is rejected.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(at, "lone surrogate escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (peek() != '\\') fail_at(at, "lone surrogate escape");
                            advance();
                            if (peek() != 'u') fail_at(at, "lone surrogate escape");
                            advance();
                            const std::uint32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail_at(at, "lone surrogate escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        text::append(out, cp);
                        break;
                    }
                    default:
                        // A backslash at the very end of input counts as an unterminated string,
                        // not as an invalid escape.
                        if (e < 0) fail("unterminated string");
                        fail_at(at, "invalid escape \\" + describe(e));
                }
                continue;
            }
            // A multi-byte UTF-8 sequence, which may cross a chunk boundary:
            // its bytes are gathered, then checked whole.
            const std::size_t at = offset();
            const std::size_t length = text::sequence_length(static_cast<unsigned char>(c));
            // A lead byte for which sequence_length gives zero fails at once.
            if (length == 0) fail_at(at, "invalid UTF-8");
            char sequence[4];
            std::size_t got = 0;
            // The bytes are taken through peek, so a sequence split across two chunks is gathered
            // whole; input that ends early leaves got short.
            for (int n = c; got < length && n >= 0; n = peek()) {
                sequence[got++] = static_cast<char>(n);
                advance();
            }
            const std::string_view bytes(sequence, got);
            // The gathered bytes must form one valid scalar as next_scalar judges it; a truncated
            // sequence fails before that check.
            if (got < length || !text::next_scalar(bytes, 0).valid) fail_at(at, "invalid UTF-8");
            out.append(bytes);
        }
    }

    // Null for a string parser, which reads its text in place.
    const Source* source_ = nullptr;
    // The chunk buffer, sized and used only when reading from a source.
    std::string buf_;
    const char* p_ = nullptr;
    const char* end_ = nullptr;
    const char* start_ = nullptr;  // start of the current chunk
    std::size_t base_ = 0;         // offset of the current chunk in the text
    bool eof_ = false;
    ReadLimits limits_;
    // The count of values so far, checked against limits_.max_nodes.
    std::size_t nodes_ = 0;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text, const ReadLimits& limits) {
    // Each call builds a fresh Parser, so the limits and counts apply to one document at a time.
    return Parser(text, limits).run();
}

std::expected<Value, std::string> parse(const Source& source, const ReadLimits& limits) {
    return Parser(source, limits).run();
}

// ---- Output -----------------------------------------------------------------

void write(Writer& out, const Value& value) {
    switch (value.kind()) {
        case Kind::Null:
            out.null();
            return;
        case Kind::Boolean:
            out.boolean(*value.as_bool());
            return;
        case Kind::Number:
            // A number is passed to raw as its source text, so "1.50" is written back as "1.50".
            out.raw(*value.number_text());
            return;
        case Kind::String:
            out.string(*value.as_string());
            return;
        case Kind::Array:
            out.begin_array();
            if (const Bytes* b = value.as_bytes()) {
                // Packed bytes go out as unsigned integers, the same text as an Array holding
                // those numbers.
                for (std::uint8_t x : *b) out.uint(x);
            } else {
                for (const Value& v : *value.as_array()) write(out, v);
            }
            out.end_array();
            return;
        case Kind::Object:
            out.begin_object();
            for (const Member& m : *value.as_object()) {
                out.key(m.key);
                write(out, m.value);
            }
            out.end_object();
            return;
    }
}

std::string to_json(const Value& value) {
    std::string s;
    // The Writer appends into s, which is returned once the whole value is written.
    Writer w(s);
    write(w, value);
    return s;
}

}  // namespace webshell::json

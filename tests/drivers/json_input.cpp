/*
 * Parses JSON text by recursive descent over a string_view. document reads one value and then
 * allows only white space to remain. parse_value looks at the first character and hands off to the
 * object, array or string reader, a literal or a number; every reader advances the shared pos_,
 * and every error carries pos_ at the point of failure. Nesting depth is passed down and capped.
 * Objects keep their members in document order, duplicates included.
 */
#include "tests/drivers/json_input.hpp"

#include <cstdint>

namespace drivers::json {

// A linear scan where the first member with the name wins when names repeat; a value that is not
// an object gives null.
const Value* Value::member(std::string_view name) const {
    const Object* o = object();
    if (o == nullptr) return nullptr;
    for (const auto& [key, value] : *o) {
        if (key == name) return &value;
    }
    return nullptr;
}

namespace {

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Empty or all-white-space text fails with "unexpected end at byte N", where N is the text's
    // length.
    [[nodiscard]] std::expected<Value, std::string> document() {
        auto value = parse_value(0);
        if (!value) return value;
        skip_space();
        if (pos_ != text_.size()) return error("trailing characters");
        return value;
    }

  private:
    std::unexpected<std::string> error(std::string_view what) const {
        // For example, error("expected :") with pos_ at 5 gives "expected : at byte 5".
        return std::unexpected(std::string(what) + " at byte " + std::to_string(pos_));
    }
    // Only the four JSON white-space characters are skipped; any other byte ends the run.
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    // Only a prefix is compared, so "nullx" reads as null and leaves the x to fail as trailing
    // characters or as a missing separator.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    [[nodiscard]] std::expected<Value, std::string> parse_value(int depth) {
        // The top value is at depth 0 and a value at depth 65 fails, even a scalar: 65 nested
        // empty arrays parse, but a number inside 65 nested arrays does not.
        if (depth > 64) return error("nesting too deep");
        skip_space();
        if (pos_ >= text_.size()) return error("unexpected end");
        char c = text_[pos_];
        if (c == '{') return parse_object(depth);
        if (c == '[') return parse_array(depth);
        if (c == '"') {
            auto s = parse_string();
            if (!s) return std::unexpected(s.error());
            return Value{std::move(*s)};
        }
        // Literals are tried only after the three bracket and quote cases, and nothing checks what
        // follows the literal.
        if (literal("null")) return Value{Null{}};
        if (literal("true")) return Value{true};
        if (literal("false")) return Value{false};
        // Only the first character is checked. The scan then takes any run of sign, digit, dot and
        // exponent characters, so "1-2", "1e" and a lone "-" are kept as Number text.
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t start = pos_;
            while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) !=
                                              std::string_view::npos) {
                ++pos_;
            }
            return Value{Number{std::string(text_.substr(start, pos_ - start))}};
        }
        return error("unexpected character");
    }

    [[nodiscard]] std::expected<Value, std::string> parse_array(int depth) {
        // This skips the '[' that parse_value saw.
        ++pos_;
        Array items;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return Value{std::move(items)};
        }
        // After each item only ',' or ']' may follow. In "[1,]" the trailing comma hands ']' to
        // parse_value, which fails with "unexpected character".
        while (true) {
            auto item = parse_value(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
            } else if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return Value{std::move(items)};
            } else {
                return error("expected , or ]");
            }
        }
    }

    [[nodiscard]] std::expected<Value, std::string> parse_object(int depth) {
        ++pos_;
        Object members;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return Value{std::move(members)};
        }
        while (true) {
            // White space is skipped again at the top of the loop because a comma may be followed
            // by white space before the next name; {"a":1,} fails here with "expected a member
            // name".
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != '"') return error("expected a member name");
            auto name = parse_string();
            if (!name) return std::unexpected(name.error());
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return error("expected :");
            ++pos_;
            auto value = parse_value(depth + 1);
            if (!value) return value;
            members.emplace_back(std::move(*name), std::move(*value));
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
            } else if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return Value{std::move(members)};
            } else {
                return error("expected , or }");
            }
        }
    }

    // Encodes cp as one to four UTF-8 bytes by range: U+00E9 gives 0xC3 0xA9. Surrogate pairs give
    // at most 0x10FFFF, and lone surrogates are replaced before this call.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Four hex digits after "\u"; -1 when malformed.
    long hex4() {
        // pos_ moves past the digits only on success, so after a failure the caller can still see
        // where it stood; "00e9" gives 0xE9.
        if (pos_ + 4 > text_.size()) return -1;
        long v = 0;
        for (int i = 0; i < 4; ++i) {
            char h = text_[pos_ + i];
            int d = (h >= '0' && h <= '9')   ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        pos_ += 4;
        return v;
    }

    // Bytes from 0x20 up, other than the quote and the backslash, are copied as they are, so
    // non-ASCII UTF-8 passes through. Control characters below 0x20 must be escaped.
    [[nodiscard]] std::expected<std::string, std::string> parse_string() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) return error("unterminated string");
            unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) return error("control character in string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            ++pos_;
            if (pos_ >= text_.size()) return error("unterminated escape");
            char e = text_[pos_++];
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
                    long cp = hex4();
                    if (cp < 0) return error("bad \\u escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        std::size_t save = pos_;
                        pos_ += 2;
                        long low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                            break;
                        }
                        // No valid low surrogate followed, so the second escape is rewound and
                        // read on its own in the next iteration.
                        pos_ = save;
                    }
                    // Any surrogate still unpaired becomes U+FFFD.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
                    append_utf8(out, static_cast<std::uint32_t>(cp));
                    break;
                }
                default:
                    return error("bad escape");
            }
        }
    }

    // The text is not owned, so it must outlive the Reader; the values built copy their strings
    // out of it.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// A fresh Reader starts at byte 0 for each call, so every call parses independently.
std::expected<Value, std::string> read(std::string_view text) {
    return Reader(text).document();
}

}  // namespace drivers::json

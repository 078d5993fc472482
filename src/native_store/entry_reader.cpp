// The entry reader: strict JSON (RFC 8259) narrowed to the entry's shape.
//
// Only the entry's shape is tested: not the key rules, the kind's length, the
// payload's size, nor the file's name. Key, kind and every member name must be
// valid UTF-8 without raw control characters and without unpaired surrogate
// escapes. Values of dropped members need only be well-formed JSON: valid
// UTF-8 in their strings, but a lone surrogate escape there is accepted, as the
// JSON grammar allows.
//
// Payload arrays are the hot path: they are parsed in place with no allocation
// per element; bytes are gathered in a small local block and appended to a
// payload whose capacity was reserved once (every element takes at least two
// bytes of text, so half the remaining text bounds their number). Runs of
// whole elements go to the run routine chosen for the CPU (entry_reader.hpp);
// the rest is read element by element here.
#include "src/native_store/entry_reader.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/text/utf8.hpp"
#include "src/native_store/memory_hint.hpp"
#include "src/native_store/records.hpp"

namespace tarvex::native_store {

namespace {

constexpr bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// SWAR tests on 8 bytes at once: bit 7 of a byte is set where the byte is a
// comma, or where it is not a digit. No carry crosses a byte.
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t comma_bits(std::uint64_t w) {
    const std::uint64_t x = w ^ 0x2C2C2C2C2C2C2C2Cull;
    return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

inline std::uint64_t nondigit_bits(std::uint64_t w) {
    const std::uint64_t y = w ^ 0x3030303030303030ull;
    return (((y & kLow7) + 0x7676767676767676ull) | y) & kHigh;
}

// Bit 7 of byte j becomes bit j of the result.
inline unsigned gather(std::uint64_t bits) {
    return static_cast<unsigned>(((bits >> 7) * 0x0102040810204080ull) >> 56);
}

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

inline std::uint32_t load4(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

// Per number of digits (the distance from an element's start to its comma,
// 0 to 63): the shift that makes its digits the last of four bytes, the
// least value it may have (no leading zero) and how far above that it may go
// (to 255). A distance outside 1 to 3 has a least value no element reaches.
struct ElementShape {
    std::uint32_t shift;
    std::uint32_t least;
    std::uint32_t span;
    std::uint32_t unused;
};

constexpr std::array<ElementShape, 64> make_element_shapes() {
    std::array<ElementShape, 64> shapes{};
    for (auto& e : shapes) e = {0, 0xFFFF0000u, 0, 0};
    shapes[1] = {24, 0, 255, 0};
    shapes[2] = {16, 10, 245, 0};
    shapes[3] = {8, 100, 155, 0};
    return shapes;
}

constexpr std::array<ElementShape, 64> kElementShapes = make_element_shapes();

// The portable run routine: 64 bytes of digits and commas at a time, cut
// into elements at the commas with no branch per element; their checks are
// gathered and tested once per window. An element's digits are joined two
// and two in one 32-bit word, and its number of digits picks its shift and
// its allowed values from a table.
detail::DigitRun decode_run_portable(const char* p, const char* end, std::uint8_t* out,
                                     std::size_t room) {
    std::size_t n = 0;
    // The last element's digits are read as four bytes, hence the 3 spare.
    while (end - p >= 64 + 3 && room - n >= 64) {
        __builtin_prefetch(detail::text_ahead(p));
        std::uint64_t commas = 0, other = 0;
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t w = load8(p + 8 * i);
            const std::uint64_t c = comma_bits(w);
            other |= nondigit_bits(w) & ~c;
            commas |= static_cast<std::uint64_t>(gather(c)) << (8 * i);
        }
        if (other != 0 || commas == 0) break;
        std::uint32_t bad = 0;
        unsigned s = 0;
        std::size_t m = n;
        do {
            const unsigned c = static_cast<unsigned>(std::countr_zero(commas));
            commas &= commas - 1;
            const ElementShape& shape = kElementShapes[c - s];
            // Byte 0 the most significant digit, missing digits 0.
            std::uint32_t x = (load4(p + s) ^ 0x30303030u) << shape.shift;
            x = ((x * 10) + (x >> 8)) & 0x00FF00FFu;
            const std::uint32_t value = ((x * 100) + (x >> 16)) & 0xFFFFu;
            bad |= static_cast<std::uint32_t>(value - shape.least > shape.span);
            out[m++] = static_cast<std::uint8_t>(value);
            s = c + 1;
        } while (commas != 0);
        if (bad) break;
        n = m;
        p += s;  // just past a comma
    }
    return {p, n};
}

class Reader {
  public:
    Reader(std::string_view text, detail::DigitRunDecoder decode_run)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          decode_run_(decode_run) {}

    [[nodiscard]] std::expected<QueueEntry, std::string> read() {
        QueueEntry entry;
        skip_ws();
        bool ok = false;
        if (p_ == end_) {
            ok = fail("empty text");
        } else if (*p_ == '{') {
            ok = object_form(entry);
        } else if (*p_ == '[') {
            ok = array_form(entry);
        } else {
            ok = fail("expected an object or an array");
        }
        if (ok) {
            skip_ws();
            if (p_ != end_) ok = fail("trailing data after the entry");
        }
        if (!ok) {
            return std::unexpected(std::string(error_) + " at byte " +
                                   std::to_string(error_at_ - begin_));
        }
        // A reservation far above what was used (a short payload followed by a
        // long dropped member) is given back.
        if (entry.payload.capacity() > 2 * entry.payload.size() + 4096) {
            entry.payload.shrink_to_fit();
        }
        return entry;
    }

    // The kind that read() gives when the text decodes, without the payload:
    // the same grammar up to the kind, with a payload array before it passed
    // over to its closing bracket (in a text that decodes, the array holds
    // none before its end). nullopt where the text is seen not to decode;
    // what it gives for a text that does not is of no meaning.
    std::optional<std::string> read_kind() {
        std::string kind;
        skip_ws();
        if (p_ != end_ && *p_ == '[') {
            ++p_;
            skip_ws();
            if (!string(nullptr, true) || !expect(',', "expected the kind")) return std::nullopt;
            skip_ws();
            if (!string(&kind, true)) return std::nullopt;
            return kind;
        }
        if (p_ == end_ || *p_ != '{') return std::nullopt;
        ++p_;
        for (;;) {
            skip_ws();
            if (!string(&scratch_, true) || !expect(':', "expected ':'")) return std::nullopt;
            skip_ws();
            bool ok = true;
            if (scratch_ == "kind") {
                if (!string(&kind, true)) return std::nullopt;
                return kind;
            } else if (scratch_ == "key") {
                ok = string(nullptr, true);
            } else if (scratch_ == "payload") {
                ok = p_ != end_ && *p_ == '[';
                if (ok) {
                    const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_));
                    ok = close != nullptr;
                    if (ok) p_ = static_cast<const char*>(close) + 1;
                }
            } else {
                ok = skip_value();
            }
            if (!ok) return std::nullopt;
            skip_ws();
            if (p_ == end_ || *p_ != ',') return std::nullopt;  // no kind before the end
            ++p_;
        }
    }

  private:
    bool fail(const char* what) {
        error_ = what;
        error_at_ = p_;
        return false;
    }

    void skip_ws() {
        while (p_ != end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
    }

    bool expect(char c, const char* what) {
        skip_ws();
        if (p_ == end_ || *p_ != c) return fail(what);
        ++p_;
        return true;
    }

    // A JSON string starting at the quotation mark. With `out`, its decoded
    // text is stored there; `strict` refuses unpaired surrogate escapes.
    bool string(std::string* out, bool strict) {
        if (p_ == end_ || *p_ != '"') return fail("expected a string");
        ++p_;
        if (out) out->clear();
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++p_;
            }
            if (out) out->append(run, p_);
            if (p_ == end_) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("raw control character in a string");
            if (c == '\\') {
                if (!escape(out, strict)) return false;
                continue;
            }
            const char* start = p_;
            if (!utf8_sequence()) return false;
            if (out) out->append(start, p_);
        }
    }

    // One UTF-8 sequence of two to four bytes at p_ (its lead byte is >= 0x80).
    bool utf8_sequence() {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const webshell::text::Scalar c = webshell::text::next_scalar(rest, 0);
        if (!c.valid) return fail("invalid UTF-8");
        p_ += c.length;
        return true;
    }

    bool hex4(std::uint32_t& value) {
        if (end_ - p_ < 4) return fail("short unicode escape");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(static_cast<unsigned char>(p_[i]));
            if (h < 0) return fail("bad unicode escape");
            value = value * 16 + static_cast<std::uint32_t>(h);
        }
        p_ += 4;
        return true;
    }

    // An escape starting at the reverse solidus.
    bool escape(std::string* out, bool strict) {
        ++p_;
        if (p_ == end_) return fail("unterminated escape");
        const char c = *p_++;
        char plain = 0;
        switch (c) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                --p_;
                return fail("bad escape");
        }
        if (c != 'u') {
            if (out) out->push_back(plain);
            return true;
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate pairs with an immediately following low one.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                const char* save = p_;
                p_ += 2;
                std::uint32_t low = 0;
                if (!hex4(low)) return false;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    if (out) webshell::text::append(*out, cp);
                    return true;
                }
                p_ = save;  // the next escape stands on its own
            }
            if (strict) return fail("unpaired surrogate escape");
            return true;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (strict) return fail("unpaired surrogate escape");
            return true;
        }
        if (out) webshell::text::append(*out, cp);
        return true;
    }

    // A JSON number of any form (dropped values only).
    bool number() {
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("bad number");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("bad fraction");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return fail("bad exponent");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        // The grammar ends a number here; whatever follows is the caller's.
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return fail("bad literal");
        }
        p_ += word.size();
        return true;
    }

    // A member name and its colon, inside a dropped object.
    bool member_name() {
        skip_ws();
        if (!string(&scratch_, true)) return false;
        return expect(':', "expected ':'");
    }

    // One complete JSON value of any type and nesting, dropped. Nesting is
    // tracked on a heap stack, so deep input cannot exhaust the thread's stack.
    bool skip_value() {
        std::vector<char> open;  // '{' or '[' per open container
        for (;;) {
            skip_ws();
            if (p_ == end_) return fail("expected a value");
            bool scalar_done = true;
            switch (*p_) {
                case '{':
                    ++p_;
                    skip_ws();
                    if (p_ != end_ && *p_ == '}') {
                        ++p_;
                    } else {
                        open.push_back('{');
                        if (!member_name()) return false;
                        scalar_done = false;
                    }
                    break;
                case '[':
                    ++p_;
                    skip_ws();
                    if (p_ != end_ && *p_ == ']') {
                        ++p_;
                    } else {
                        open.push_back('[');
                        scalar_done = false;
                    }
                    break;
                case '"':
                    if (!string(nullptr, false)) return false;
                    break;
                case 't':
                    if (!literal("true")) return false;
                    break;
                case 'f':
                    if (!literal("false")) return false;
                    break;
                case 'n':
                    if (!literal("null")) return false;
                    break;
                default:
                    if (!number()) return false;
            }
            if (!scalar_done) continue;  // the container's first value comes next
            // After a value: close containers until one wants another value.
            for (;;) {
                if (open.empty()) return true;
                skip_ws();
                if (p_ == end_) return fail("unterminated container");
                const char close = open.back() == '{' ? '}' : ']';
                if (*p_ == close) {
                    ++p_;
                    open.pop_back();
                    continue;
                }
                if (*p_ != ',') return fail("expected ',' or the container's end");
                ++p_;
                if (open.back() == '{' && !member_name()) return false;
                break;
            }
        }
    }

    // A byte array: digits only, 0 to 255, no leading zero, sign, fraction or
    // exponent.
    bool byte_array(std::vector<std::uint8_t>& out) {
        skip_ws();
        if (p_ == end_ || *p_ != '[') return fail("expected a byte array");
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        out.reserve(static_cast<std::size_t>(end_ - p_) / 2 + 1);
        prefer_huge_pages(out.data(), out.capacity());
        std::array<std::uint8_t, 8192> block;
        std::size_t n = 0;
        // Past the end the text reads as a NUL, which no rule below accepts.
        auto at = [this](std::ptrdiff_t i) -> unsigned {
            return i < end_ - p_ ? static_cast<unsigned char>(p_[i]) : 0u;
        };
        for (;;) {
            if (n > block.size() - 64) {
                out.insert(out.end(), block.begin(),
                           block.begin() + static_cast<std::ptrdiff_t>(n));
                n = 0;
            }
            const detail::DigitRun run = decode_run_(p_, end_, block.data() + n, block.size() - n);
            if (run.written != 0) {
                p_ = run.next;
                n += run.written;
                if (is_ws(static_cast<unsigned char>(at(0)))) skip_ws();
                continue;
            }
            const unsigned d0 = at(0) - '0';
            if (d0 > 9) return fail("expected a byte value");
            unsigned value = d0;
            const unsigned d1 = at(1) - '0';
            if (d1 > 9) {
                p_ += 1;
            } else {
                if (d0 == 0) return fail("leading zero in a byte value");
                const unsigned d2 = at(2) - '0';
                if (d2 > 9) {
                    value = d0 * 10 + d1;
                    p_ += 2;
                } else {
                    value = d0 * 100 + d1 * 10 + d2;
                    if (value > 255 || at(3) - '0' <= 9) return fail("byte value above 255");
                    p_ += 3;
                }
            }
            block[n++] = static_cast<std::uint8_t>(value);
            unsigned c = at(0);
            if (is_ws(static_cast<unsigned char>(c))) {
                skip_ws();
                c = at(0);
            }
            if (c == ',') {
                ++p_;
                if (is_ws(static_cast<unsigned char>(at(0)))) skip_ws();
                continue;
            }
            if (c == ']') {
                ++p_;
                break;
            }
            return fail("expected ',' or ']' in a byte array");
        }
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
    }

    bool object_form(QueueEntry& entry) {
        ++p_;  // '{'
        bool have_key = false, have_kind = false, have_payload = false;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return fail("missing key, kind and payload");
        }
        for (;;) {
            skip_ws();
            if (!string(&scratch_, true)) return false;
            if (!expect(':', "expected ':'")) return false;
            skip_ws();
            if (scratch_ == "key") {
                if (have_key) return fail("second member named key");
                if (!string(&entry.key, true)) return false;
                have_key = true;
            } else if (scratch_ == "kind") {
                if (have_kind) return fail("second member named kind");
                if (!string(&entry.kind, true)) return false;
                have_kind = true;
            } else if (scratch_ == "payload") {
                if (have_payload) return fail("second member named payload");
                if (!byte_array(entry.payload)) return false;
                have_payload = true;
            } else {
                if (!skip_value()) return false;
            }
            skip_ws();
            if (p_ != end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ != end_ && *p_ == '}') {
                ++p_;
                break;
            }
            return fail("expected ',' or '}'");
        }
        if (!have_key) return fail("missing key");
        if (!have_kind) return fail("missing kind");
        if (!have_payload) return fail("missing payload");
        return true;
    }

    bool array_form(QueueEntry& entry) {
        ++p_;  // '['
        skip_ws();
        if (!string(&entry.key, true)) return false;
        if (!expect(',', "expected the kind")) return false;
        skip_ws();
        if (!string(&entry.kind, true)) return false;
        if (!expect(',', "expected the payload")) return false;
        if (!byte_array(entry.payload)) return false;
        return expect(']', "expected the end of a three-element array");
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    const char* error_ = "";
    const char* error_at_ = nullptr;
    detail::DigitRunDecoder decode_run_;
    std::string scratch_;  // the current member name
};

}  // namespace

bool path_supported(PayloadPath path) {
    switch (path) {
        case PayloadPath::Portable:
            return true;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        // The CPU's answers include whether the system saves the vector
        // registers they need.
        case PayloadPath::Avx2:
            return detail::avx2_digit_run_decoder() != nullptr && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("popcnt");
        case PayloadPath::Avx512:
            return detail::avx512_digit_run_decoder() != nullptr &&
                   __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                   __builtin_cpu_supports("popcnt");
#else
        case PayloadPath::Avx2:
        case PayloadPath::Avx512:
            return false;
#endif
    }
    return false;
}

PayloadPath chosen_path() {
    static const PayloadPath kChosen = path_supported(PayloadPath::Avx512) ? PayloadPath::Avx512
                                       : path_supported(PayloadPath::Avx2) ? PayloadPath::Avx2
                                                                           : PayloadPath::Portable;
    return kChosen;
}

const char* path_name(PayloadPath path) {
    switch (path) {
        case PayloadPath::Portable:
            return "portable";
        case PayloadPath::Avx2:
            return "avx2";
        case PayloadPath::Avx512:
            return "avx512";
    }
    return "unknown";
}

detail::DigitRunDecoder detail::run_decoder(PayloadPath path) {
    if (!path_supported(path)) return decode_run_portable;
    switch (path) {
        case PayloadPath::Avx2:
            return avx2_digit_run_decoder();
        case PayloadPath::Avx512:
            return avx512_digit_run_decoder();
        case PayloadPath::Portable:
            break;
    }
    return decode_run_portable;
}

std::expected<QueueEntry, std::string> decode_entry_using(std::string_view text, PayloadPath path) {
    return Reader(text, detail::run_decoder(path)).read();
}

std::expected<QueueEntry, std::string> decode_entry(std::string_view text) {
    static const detail::DigitRunDecoder kChosen = detail::run_decoder(chosen_path());
    return Reader(text, kChosen).read();
}

std::optional<std::string> entry_kind(std::string_view text) {
    return Reader(text, decode_run_portable).read_kind();
}

}  // namespace tarvex::native_store

// Hosts: https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
#include "platform/url/host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <optional>

namespace webshell::url::detail {

namespace {

using Kind = ParseError::Kind;

constexpr bool is_ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(unsigned char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr unsigned hex_value(unsigned char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}
constexpr unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

// https://url.spec.whatwg.org/#forbidden-host-code-point
constexpr bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
constexpr bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// https://url.spec.whatwg.org/#ipv4-number-parser
// Returns nullopt for failure. Values beyond 32 bits saturate at 2^32, which
// every caller rejects as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // 1. If input is the empty string, then return failure.
    if (input.empty()) return std::nullopt;
    // 2.-4. Choose the radix from a "0x"/"0X" or "0" prefix.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // 5. If input is the empty string, then return (0, true).
    if (input.empty()) return 0;
    // 6.-7. Every code point must be a radix-R digit.
    constexpr std::uint64_t limit = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (unsigned char c : input) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > limit) value = limit;
    }
    return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
    // 1.-2. Split on ".", dropping one trailing empty part (unless it is the only one).
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
        if (input.empty()) return false;
    }
    // 3. Let last be the last item in parts.
    std::string_view last = input.substr(input.rfind('.') + 1);
    // 4. If last is non-empty and contains only ASCII digits, then return true.
    if (!last.empty()) {
        bool digits = true;
        for (unsigned char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    // 5. If parsing last as an IPv4 number does not return failure, then return true.
    // NOTE: only the hex form can get here, as the digit-only forms returned above.
    return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::expected<std::uint32_t, Kind> parse_ipv4(std::string_view input) {
    // 1.-2. Split on "."; a trailing empty part is dropped.
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        std::string_view part =
            input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // 3. If parts's size is greater than 4, return failure.
        if (count == 4) return std::unexpected(Kind::ipv4_too_many_parts);
        // 5. Each part must parse as an IPv4 number.
        auto number = parse_ipv4_number(part);
        if (!number) return std::unexpected(Kind::ipv4_non_numeric_part);
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // 7. If any but the last item in numbers is greater than 255, return failure.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::unexpected(Kind::ipv4_out_of_range_part);
    }
    // 8. If the last item is greater than or equal to 256^(5 - count), return failure.
    std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) {
        return std::unexpected(Kind::ipv4_out_of_range_part);
    }
    // 9.-11. Combine: the last number fills the remaining low bytes.
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out.push_back('.');
    }
    return out;
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::expected<std::array<std::uint16_t, 8>, Kind> parse_ipv6(std::string_view input) {
    const auto fail = std::unexpected(Kind::ipv6_invalid);
    // 1.-4.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const std::size_t size = input.size();
    auto at = [&](std::size_t i) -> int {
        return i < size ? static_cast<unsigned char>(input[i]) : -1;
    };
    // 5. A leading "::".
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return fail;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6. While c is not the EOF code point:
    while (at(pointer) != -1) {
        // 6.1.
        if (piece_index == 8) return fail;
        // 6.2. A compression.
        if (at(pointer) == ':') {
            if (compress) return fail;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // 6.3.-6.4. Up to four hex digits.
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && at(pointer) != -1 &&
               is_ascii_hex_digit(static_cast<unsigned char>(at(pointer)))) {
            value = value * 0x10 + hex_value(static_cast<unsigned char>(at(pointer)));
            ++pointer;
            ++length;
        }
        // 6.5. An embedded IPv4 address.
        if (at(pointer) == '.') {
            if (length == 0) return fail;
            pointer -= length;
            if (piece_index > 6) return fail;
            int numbers_seen = 0;
            while (at(pointer) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return fail;
                    }
                }
                if (at(pointer) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
                    return fail;
                }
                while (at(pointer) != -1 &&
                       is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
                    unsigned number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail;  // a leading zero
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return fail;
                    ++pointer;
                }
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return fail;
            break;
        }
        // 6.6.-6.7.
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == -1) return fail;
        } else if (at(pointer) != -1) {
            return fail;
        }
        // 6.8.-6.9.
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // 7. Move the pieces after the compression to the end.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8.
        return fail;
    }
    return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer (with the brackets of the
// host serializer)
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // 2. Compress the first longest run of two or more zero pieces.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress && *compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (piece >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(hex[nibble]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::expected<ParsedHost, Kind> parse_opaque_host(std::string_view input) {
    // 1. Forbidden host code points fail.
    for (unsigned char c : input) {
        if (is_forbidden_host_code_point(c)) return std::unexpected(Kind::host_invalid_code_point);
    }
    // 4. UTF-8 percent-encode with the C0 control percent-encode set.
    ParsedHost host{HostKind::opaque, {}};
    host.text.reserve(input.size());
    for (unsigned char c : input) append_encoded(host.text, c, EncodeSet::c0_control);
    if (host.text.empty()) host.kind = HostKind::empty;
    return host;
}

const UIDNA* uts46() {
    // The options the URL Standard names for domain to ASCII with beStrict false:
    // CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off; CheckBidi and
    // CheckJoiners on; nontransitional processing. The object is immutable once
    // opened and safe to share between threads; it lives as long as the process.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return idna;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
std::expected<std::string, Kind> domain_to_ascii(std::string_view domain) {
    // OPTIMIZATION: an ASCII domain without a label starting "xn--" maps to its
    // ASCII lower case; UTS #46 would give the same without STD3 rules.
    bool simple = true;
    for (std::size_t i = 0; i < domain.size() && simple; ++i) {
        unsigned char c = static_cast<unsigned char>(domain[i]);
        if (c >= 0x80) simple = false;
        if ((i == 0 || domain[i - 1] == '.') && domain.size() - i >= 4 && ascii_lower(c) == 'x' &&
            ascii_lower(static_cast<unsigned char>(domain[i + 1])) == 'n' && domain[i + 2] == '-' &&
            domain[i + 3] == '-') {
            simple = false;
        }
    }
    std::string result;
    if (simple) {
        result.resize(domain.size());
        for (std::size_t i = 0; i < domain.size(); ++i) {
            result[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(domain[i])));
        }
    } else {
        const UIDNA* idna = uts46();
        if (idna == nullptr || domain.size() > 0x7FFFFFFF) {
            return std::unexpected(Kind::domain_to_ascii);
        }
        // Errors the chosen options do not check: hyphen placement (CheckHyphens)
        // and label and name lengths, empty labels included (VerifyDnsLength).
        constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                          UIDNA_ERROR_HYPHEN_3_4;
        std::array<char, 256> stack;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(),
                                                static_cast<int32_t>(domain.size()), stack.data(),
                                                static_cast<int32_t>(stack.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            result.resize(static_cast<std::size_t>(length));
            status = U_ZERO_ERROR;
            info = UIDNA_INFO_INITIALIZER;
            length =
                uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       result.data(), length, &info, &status);
        } else if (U_SUCCESS(status)) {
            result.assign(stack.data(), static_cast<std::size_t>(length));
        }
        // U_STRING_NOT_TERMINATED_WARNING is expected when the output fills the buffer.
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0) {
            return std::unexpected(Kind::domain_to_ascii);
        }
        result.resize(static_cast<std::size_t>(length));
    }
    // 3. If result is the empty string, domain-to-ASCII validation error, return failure.
    if (result.empty()) return std::unexpected(Kind::domain_to_ascii);
    return result;
}

}  // namespace

bool in_encode_set(EncodeSet set, unsigned char c) {
    // Each set includes the ones before it (userinfo includes path, ...).
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::userinfo:
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                (c >= '[' && c <= '^') || c == '|') {
                return true;
            }
            [[fallthrough]];
        case EncodeSet::path:
            if (c == '?' || c == '`' || c == '{' || c == '}') return true;
            if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
            return false;
        case EncodeSet::special_query:
            if (c == '\'') return true;
            [[fallthrough]];
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::c0_control:
            return false;
    }
    return false;
}

// https://url.spec.whatwg.org/#concept-host-parser
std::expected<ParsedHost, Kind> parse_host(std::string_view input, bool is_opaque) {
    // 1. A bracketed IPv6 address.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::unexpected(Kind::ipv6_unclosed);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return ParsedHost{HostKind::ipv6, serialize_ipv6(*address)};
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque) return parse_opaque_host(input);
    // 4. Let domain be the result of running UTF-8 decode without BOM on the
    // percent-decoding of input. NOTE: decoding is left to ToASCII, which reads
    // ill-formed UTF-8 as U+FFFD and fails on it.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded.reserve(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(input[i]);
            if (c == '%' && i + 2 < input.size() &&
                is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
                is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
                decoded.push_back(
                    static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
                i += 2;
            } else {
                decoded.push_back(static_cast<char>(c));
            }
        }
        domain = decoded;
    }
    // 5.-6. Let asciiDomain be the result of running domain to ASCII.
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    // 7. If asciiDomain contains a forbidden domain code point, return failure.
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_code_point(c)) {
            return std::unexpected(Kind::domain_invalid_code_point);
        }
    }
    // 8. If asciiDomain ends in a number, return the result of IPv4 parsing it.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected(address.error());
        return ParsedHost{HostKind::ipv4, serialize_ipv4(*address)};
    }
    // 9. Return asciiDomain.
    return ParsedHost{HostKind::domain, std::move(*ascii)};
}

}  // namespace webshell::url::detail

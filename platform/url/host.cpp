// Hosts: https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
#include "platform/url/host.hpp"

#include <unicode/uidna.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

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
    // 3. If parts's size is greater than 4, IPv4-too-many-parts validation error,
    // return failure.
    if (std::count(input.begin(), input.end(), '.') >= 4) {
        return std::unexpected(Kind::ipv4_too_many_parts);
    }
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        std::string_view part =
            input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // 5.2. If result is failure, IPv4-non-numeric-part validation error, return
        // failure.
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

// Errors the URL Standard's options do not check: hyphen placement
// (CheckHyphens) and label and name lengths, empty labels included
// (VerifyDnsLength).
constexpr std::uint32_t kUncheckedErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
// An "xn--" label that does not decode, or decodes to no valid label.
constexpr std::uint32_t kInvalidPunycodeErrors =
    UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL;

// UTS #46 ToASCII of a whole domain (`label` false) or of one label. Returns
// the result, or the checked errors that made it fail (never 0; a failure of
// ICU itself reads as a disallowed code point).
std::expected<std::string, std::uint32_t> uts46_to_ascii(std::string_view input, bool label) {
    const UIDNA* idna = uts46();
    if (idna == nullptr || input.size() > 0x7FFFFFFF) {
        return std::unexpected(UIDNA_ERROR_DISALLOWED);
    }
    const auto convert = [&](char* out, std::int32_t capacity, UIDNAInfo& info,
                             UErrorCode& status) {
        const auto size = static_cast<std::int32_t>(input.size());
        return label ? uidna_labelToASCII_UTF8(idna, input.data(), size, out, capacity, &info,
                                               &status)
                     : uidna_nameToASCII_UTF8(idna, input.data(), size, out, capacity, &info,
                                              &status);
    };
    std::string result;
    std::array<char, 256> stack;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length =
        convert(stack.data(), static_cast<std::int32_t>(stack.size()), info, status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        result.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        length = convert(result.data(), length, info, status);
    } else if (U_SUCCESS(status)) {
        result.assign(stack.data(), static_cast<std::size_t>(length));
    }
    // U_STRING_NOT_TERMINATED_WARNING is expected when the output fills the buffer.
    if (U_FAILURE(status)) return std::unexpected(UIDNA_ERROR_DISALLOWED);
    if (const std::uint32_t errors = info.errors & ~kUncheckedErrors; errors != 0) {
        return std::unexpected(errors);
    }
    result.resize(static_cast<std::size_t>(length));
    return result;
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
           ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(text[i])));
    }
    return out;
}

// RFC 3492 Punycode decoding of the part of an ACE label after "xn--", as
// UTF-16 for ICU. Fails on malformed input, on overflow and on a code point
// that is a surrogate or beyond U+10FFFF.
std::optional<std::u16string> punycode_decode(std::string_view input) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    constexpr std::uint32_t max_value = 0x7FFFFFFF;
    const auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (((base - tmin + 1) * delta) / (delta + skew));
    };
    const auto digit_value = [](unsigned char c) -> std::optional<std::uint32_t> {
        if (c >= '0' && c <= '9') return c - '0' + 26;
        if (c >= 'a' && c <= 'z') return c - 'a';
        if (c >= 'A' && c <= 'Z') return c - 'A';
        return std::nullopt;
    };
    std::vector<char32_t> output;
    // The basic code points are the ones before the last delimiter; a delimiter
    // in first place starts the digits.
    const std::size_t delimiter = input.rfind('-');
    std::size_t pos = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (std::size_t i = 0; i < delimiter; ++i) {
            if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
            output.push_back(static_cast<unsigned char>(input[i]));
        }
        pos = delimiter + 1;
    }
    std::uint32_t n = 0x80, i = 0, bias = 72;
    while (pos < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (pos >= input.size()) return std::nullopt;
            auto digit = digit_value(static_cast<unsigned char>(input[pos++]));
            if (!digit || *digit > (max_value - i) / w) return std::nullopt;
            i += *digit * w;
            const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
            if (*digit < t) break;
            if (w > max_value / (base - t)) return std::nullopt;
            w *= base - t;
        }
        const auto points = static_cast<std::uint32_t>(output.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > max_value - n) return std::nullopt;
        n += i / points;
        i %= points;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        output.insert(output.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    std::u16string text;
    for (char32_t cp : output) {
        if (cp < 0x10000) {
            text.push_back(static_cast<char16_t>(cp));
        } else {
            text.push_back(static_cast<char16_t>(U16_LEAD(cp)));
            text.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
        }
    }
    return text;
}

// Whether an ACE label that ToASCII does not accept is kept as it is: its
// Punycode does not decode, decodes to nothing, or decodes to text whose own
// ASCII form is another label ("xn--pokxncvks" decodes to compatibility
// characters that map to "23ever..."). A label that decodes to text ToASCII
// refuses ("xn--a" is U+0080) still fails.
bool is_kept_ace_label(std::string_view label) {
    auto alone = uts46_to_ascii(label, true);
    if (alone || (alone.error() & kInvalidPunycodeErrors) == 0) return false;
    auto decoded = punycode_decode(label.substr(4));
    if (!decoded || decoded->empty()) return true;
    const UIDNA* idna = uts46();
    if (idna == nullptr || decoded->size() > 0x7FFFFFFF) return false;
    // Only the errors matter: the output may be cut short.
    std::array<UChar, 256> out;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    uidna_labelToASCII(idna, decoded->data(), static_cast<std::int32_t>(decoded->size()),
                       out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
    return U_SUCCESS(status) && (info.errors & ~kUncheckedErrors) == 0;
}

// An all-ASCII domain keeps each "xn--" label that is not valid Punycode (see
// `is_kept_ace_label`) as it is. Such a label is checked as the ordinary ASCII
// label it stands for: each one is given another prefix ("xo--") and the
// domain is converted again, so the other labels, and the rules that span the
// domain (CheckBidi), are validated as before. Returns the lowercased domain,
// or nullopt when the domain still fails.
std::optional<std::string> keep_invalid_punycode_labels(std::string_view domain) {
    std::string twin = ascii_lowercase(domain);
    bool replaced = false;
    for (std::size_t start = 0; start <= twin.size();) {
        std::size_t end = twin.find('.', start);
        if (end == std::string::npos) end = twin.size();
        std::string_view label = std::string_view(twin).substr(start, end - start);
        if (starts_with_ace_prefix(label) && is_kept_ace_label(label)) {
            twin[start + 1] = 'o';
            replaced = true;
        }
        start = end + 1;
    }
    if (!replaced || !uts46_to_ascii(twin, false)) return std::nullopt;
    return ascii_lowercase(domain);
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
std::expected<std::string, Kind> domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    bool ace_label = false;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (static_cast<unsigned char>(domain[i]) >= 0x80) ascii = false;
        if ((i == 0 || domain[i - 1] == '.') && starts_with_ace_prefix(domain.substr(i))) {
            ace_label = true;
        }
    }
    // OPTIMIZATION: for an ASCII domain with no label starting "xn--" (in any
    // case), ToASCII with these options is ASCII lowercasing.
    if (ascii && !ace_label) return ascii_lowercase(domain);
    // 1. Let result be the result of running UTS #46's ToASCII with domain_name set
    // to domain, CheckHyphens set to beStrict, CheckBidi set to true, CheckJoiners
    // set to true, UseSTD3ASCIIRules set to beStrict, Transitional_Processing set
    // to false, and VerifyDnsLength set to beStrict.
    auto result = uts46_to_ascii(domain, false);
    if (!result && ascii && (result.error() & kInvalidPunycodeErrors) != 0) {
        // NOTE: an all-ASCII domain whose "xn--" labels are not valid Punycode is
        // kept as it is, lowercased.
        if (auto kept = keep_invalid_punycode_labels(domain)) result = std::move(*kept);
    }
    // 2. If result is a failure value, domain-to-ASCII validation error, return failure.
    if (!result) return std::unexpected(Kind::domain_to_ascii);
    // 3. If result is the empty string, domain-to-ASCII validation error, return failure.
    if (result->empty()) return std::unexpected(Kind::domain_to_ascii);
    // 4. Return result.
    return std::move(*result);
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
            // "the query percent-encode set and U+003F (?), U+005E (^), U+0060 (`),
            // U+007B ({), and U+007D (})"
            if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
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

// Hosts: https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
//
// NOTE: a host is kept serialised (ParsedHost::text), so each parser ends by
// running the matching serializer. Validation errors that do not return
// failure are not reported.
#include "platform/url/host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/url/percent.hpp"

namespace webshell::url::detail {

namespace {

using Kind = ParseError::Kind;

constexpr bool is_ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(unsigned char c) {
    return hex_digit_value(static_cast<char>(c)) >= 0;
}
constexpr unsigned hex_value(unsigned char c) {
    return static_cast<unsigned>(hex_digit_value(static_cast<char>(c)));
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
    // NOTE: validationError (the second item of the result) is not reported, so only
    // the number is returned.
    // 1. If input is the empty string, then return failure.
    if (input.empty()) return std::nullopt;
    // 2. Let validationError be false.
    // 3. Let R be 10.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        // 4. If input contains at least two code points and the first two code points are
        // either "0X" or "0x", then: set validationError to true, remove the first two code
        // points from input, set R to 16.
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        // 5. Otherwise, if input contains at least two code points and the first code point
        // is U+0030 (0), then: set validationError to true, remove the first code point from
        // input, set R to 8.
        input.remove_prefix(1);
        radix = 8;
    }
    // 6. If input is the empty string, then return (0, true).
    if (input.empty()) return 0;
    // 7. If input contains a code point that is not a radix-R digit, then return failure.
    // 8. Let output be the mathematical integer value that is represented by input in
    // radix-R notation, using ASCII hex digits for digits with values 0 through 15.
    // OPTIMIZATION: digits are checked and added up in one pass.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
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
        if (value > kLimit) value = kLimit;
    }
    // 9. Return (output, validationError).
    return value;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    // 2. If the last item in parts is the empty string, then: if parts's size is 1, return
    // false; remove the last item from parts.
    // NOTE: input is not split; a trailing "." is dropped and the text after the last "."
    // is the last part.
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
    // 6. Return false.
    return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
[[nodiscard]] std::expected<std::uint32_t, Kind> parse_ipv4(std::string_view input) {
    // 1. Let parts be the result of strictly splitting input on U+002E (.).
    // 2. If the last item in parts is the empty string, then: IPv4-empty-part validation
    // error; if parts's size is greater than 1, then remove the last item from parts.
    // NOTE: input is not split; the parts are read one after another below.
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);
    // 3. If parts's size is greater than 4, IPv4-too-many-parts validation error,
    // return failure.
    if (std::count(input.begin(), input.end(), '.') >= 4) {
        return std::unexpected(Kind::Ipv4TooManyParts);
    }
    // 4. Let numbers be an empty list.
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = input.find('.', start);
        std::string_view part =
            input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // 5. For each part of parts:
        // 5.1. Let result be the result of parsing part.
        // 5.2. If result is failure, IPv4-non-numeric-part validation error, return
        // failure.
        auto number = parse_ipv4_number(part);
        if (!number) return std::unexpected(Kind::Ipv4NonNumericPart);
        // 5.4. Append result[0] to numbers.
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // 7. If any but the last item in numbers is greater than 255, then return failure.
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::unexpected(Kind::Ipv4OutOfRangePart);
    }
    // 8. If the last item in numbers is greater than or equal to 256^(5 − numbers's size),
    // then return failure.
    std::uint64_t last = numbers[count - 1];
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) {
        return std::unexpected(Kind::Ipv4OutOfRangePart);
    }
    // 9. Let ipv4 be the last item in numbers.
    // 10. Remove the last item from numbers.
    // 11. Let counter be 0.
    std::uint64_t ipv4 = last;
    // 12. For each n of numbers: increment ipv4 by n × 256^(3 − counter); increment counter
    // by 1.
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    // 13. Return ipv4.
    return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
    // 1. Let output be the empty string.
    // 2. Let n be the value of address.
    // 3. For each i in the range 1 to 4, inclusive: prepend n % 256, serialized, to output;
    // if i is not 4, then prepend U+002E (.) to output; set n to floor(n / 256).
    // NOTE: the bytes are appended from the highest down instead, which gives the same text.
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out.push_back('.');
    }
    // 4. Return output.
    return out;
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
[[nodiscard]] std::expected<std::array<std::uint16_t, 8>, Kind> parse_ipv6(std::string_view input) {
    // NOTE: every failure reads as one error kind; the validation error names are not kept.
    const auto fail = std::unexpected(Kind::Ipv6Invalid);
    // 1. Let address be a new IPv6 address whose IPv6 pieces are all 0.
    std::array<std::uint16_t, 8> address{};
    // 2. Let pieceIndex be 0.
    std::size_t piece_index = 0;
    // 3. Let compress be null.
    std::optional<std::size_t> compress;
    // 4. Let pointer be a pointer for input.
    std::size_t pointer = 0;
    const std::size_t size = input.size();
    auto at = [&](std::size_t i) -> int {
        return i < size ? static_cast<unsigned char>(input[i]) : -1;
    };
    // 5. If c is U+003A (:), then:
    if (at(pointer) == ':') {
        // 5.1. If remaining does not start with U+003A (:), IPv6-invalid-compression
        // validation error, return failure.
        if (at(pointer + 1) != ':') return fail;
        // 5.2. Increase pointer by 2.
        pointer += 2;
        // 5.3. Increase pieceIndex by 1 and then set compress to pieceIndex.
        ++piece_index;
        compress = piece_index;
    }
    // 6. While c is not the EOF code point:
    while (at(pointer) != -1) {
        // 6.1. If pieceIndex is 8, IPv6-too-many-pieces validation error, return failure.
        if (piece_index == 8) return fail;
        // 6.2. If c is U+003A (:), then:
        if (at(pointer) == ':') {
            // 6.2.1. If compress is non-null, IPv6-multiple-compression validation error,
            // return failure.
            if (compress) return fail;
            // 6.2.2. Increase pointer and pieceIndex by 1, set compress to pieceIndex, and
            // then continue.
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        // 6.3. Let value and length be 0.
        unsigned value = 0;
        std::size_t length = 0;
        // 6.4. While length is less than 4 and c is an ASCII hex digit, set value to value ×
        // 0x10 + c interpreted as hexadecimal number, and increase pointer and length by 1.
        while (length < 4 && at(pointer) != -1 &&
               is_ascii_hex_digit(static_cast<unsigned char>(at(pointer)))) {
            value = value * 0x10 + hex_value(static_cast<unsigned char>(at(pointer)));
            ++pointer;
            ++length;
        }
        // 6.5. If c is U+002E (.), then:
        if (at(pointer) == '.') {
            // 6.5.1. If length is 0, IPv4-in-IPv6-invalid-code-point validation error, return
            // failure.
            if (length == 0) return fail;
            // 6.5.2. Decrease pointer by length.
            pointer -= length;
            // 6.5.3. If pieceIndex is greater than 6, IPv4-in-IPv6-too-many-pieces validation
            // error, return failure.
            if (piece_index > 6) return fail;
            // 6.5.4. Let numbersSeen be 0.
            int numbers_seen = 0;
            // 6.5.5. While c is not the EOF code point:
            while (at(pointer) != -1) {
                // 6.5.5.1. Let ipv4Piece be null.
                std::optional<unsigned> ipv4_piece;
                // 6.5.5.2. If numbersSeen is greater than 0, then: if c is a U+002E (.) and
                // numbersSeen is less than 4, then increase pointer by 1; otherwise,
                // IPv4-in-IPv6-invalid-code-point validation error, return failure.
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return fail;
                    }
                }
                // 6.5.5.3. If c is not an ASCII digit, IPv4-in-IPv6-invalid-code-point
                // validation error, return failure.
                if (at(pointer) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
                    return fail;
                }
                // 6.5.5.4. While c is an ASCII digit:
                while (at(pointer) != -1 &&
                       is_ascii_digit(static_cast<unsigned char>(at(pointer)))) {
                    // 6.5.5.4.1. Let number be c interpreted as decimal number.
                    unsigned number = static_cast<unsigned>(at(pointer) - '0');
                    // 6.5.5.4.2. If ipv4Piece is null, then set ipv4Piece to number.
                    // Otherwise, if ipv4Piece is 0, IPv4-in-IPv6-invalid-code-point validation
                    // error, return failure. Otherwise, set ipv4Piece to ipv4Piece × 10 +
                    // number.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail;  // a leading zero
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    // 6.5.5.4.3. If ipv4Piece is greater than 255,
                    // IPv4-in-IPv6-out-of-range-part validation error, return failure.
                    if (*ipv4_piece > 255) return fail;
                    // 6.5.5.4.4. Increase pointer by 1.
                    ++pointer;
                }
                // 6.5.5.5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                // 6.5.5.6. Increase numbersSeen by 1.
                ++numbers_seen;
                // 6.5.5.7. If numbersSeen is 2 or 4, then increase pieceIndex by 1.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            // 6.5.6. If numbersSeen is not 4, IPv4-in-IPv6-too-few-parts validation error,
            // return failure.
            if (numbers_seen != 4) return fail;
            // 6.5.7. Break.
            break;
        }
        if (at(pointer) == ':') {
            // 6.6. Otherwise, if c is U+003A (:): increase pointer by 1; if c is the EOF code
            // point, IPv6-invalid-code-point validation error, return failure.
            ++pointer;
            if (at(pointer) == -1) return fail;
        } else if (at(pointer) != -1) {
            // 6.7. Otherwise, if c is not the EOF code point, IPv6-invalid-code-point
            // validation error, return failure.
            return fail;
        }
        // 6.8. Set address[pieceIndex] to value.
        address[piece_index] = static_cast<std::uint16_t>(value);
        // 6.9. Increase pieceIndex by 1.
        ++piece_index;
    }
    // 7. If compress is non-null, then:
    if (compress) {
        // 7.1. Let swaps be pieceIndex − compress.
        std::size_t swaps = piece_index - *compress;
        // 7.2. Set pieceIndex to 7.
        piece_index = 7;
        // 7.3. While pieceIndex is not 0 and swaps is greater than 0, swap
        // address[pieceIndex] with address[compress + swaps − 1], and then decrease both
        // pieceIndex and swaps by 1.
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // 8. Otherwise, if compress is null and pieceIndex is not 8, IPv6-too-few-pieces
        // validation error, return failure.
        return fail;
    }
    // 9. Return address.
    return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer, with the brackets of
// https://url.spec.whatwg.org/#concept-host-serializer (2. Otherwise, if host is an IPv6
// address, return U+005B ([), followed by the result of running the IPv6 serializer on host,
// followed by U+005D (]).)
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // 1. Let output be the empty string.
    // 2. Let compress be an index to the first IPv6 piece in the first longest sequences of
    // address's IPv6 pieces that are 0.
    // 3. If there is no sequence of address's IPv6 pieces that are 0 that is longer than 1,
    // then set compress to null.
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
    // 4. Let ignore0 be false.
    bool ignore0 = false;
    static constexpr char kHex[] = "0123456789abcdef";
    // 5. For each pieceIndex of the range 0 to 7, inclusive:
    for (std::size_t i = 0; i < 8; ++i) {
        // 5.1. If ignore0 is true and address[pieceIndex] is 0, then continue.
        if (ignore0 && address[i] == 0) continue;
        // 5.2. Otherwise, if ignore0 is true, set ignore0 to false.
        ignore0 = false;
        // 5.3. If compress is pieceIndex, then: let separator be "::" if pieceIndex is 0, and
        // U+003A (:) otherwise; append separator to output; set ignore0 to true and continue.
        if (compress && *compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // 5.4. Append address[pieceIndex], represented as the shortest possible lowercase
        // hexadecimal number, to output.
        std::uint16_t piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (piece >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kHex[nibble]);
                started = true;
            }
        }
        // 5.5. If pieceIndex is not 7, then append U+003A (:) to output.
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    // 6. Return output.
    return out;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
[[nodiscard]] std::expected<ParsedHost, Kind> parse_opaque_host(std::string_view input) {
    // 1. If input contains a forbidden host code point, host-invalid-code-point validation
    // error, return failure.
    for (unsigned char c : input) {
        if (is_forbidden_host_code_point(c)) return std::unexpected(Kind::HostInvalidCodePoint);
    }
    // 2. If input contains a code point that is not a URL code point and not U+0025 (%),
    // invalid-URL-unit validation error.
    // 3. If input contains a U+0025 (%) and the two code points following it are not ASCII
    // hex digits, invalid-URL-unit validation error.
    // 4. Return the result of running UTF-8 percent-encode on input using the C0 control
    // percent-encode set.
    ParsedHost host{HostKind::Opaque, {}};
    host.text.reserve(input.size());
    for (unsigned char c : input) append_encoded(host.text, c, EncodeSet::C0Control);
    if (host.text.empty()) host.kind = HostKind::Empty;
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

// UTS #46 ToASCII of a whole domain. Returns the result, or the checked errors that made it fail
// (never 0; a failure of ICU itself reads as a disallowed code point).
std::expected<std::string, std::uint32_t> uts46_to_ascii(std::string_view input) {
    const UIDNA* idna = uts46();
    if (idna == nullptr || input.size() > 0x7FFFFFFF) {
        return std::unexpected(UIDNA_ERROR_DISALLOWED);
    }
    const auto convert = [&](char* out, std::int32_t capacity, UIDNAInfo& info,
                             UErrorCode& status) {
        const auto size = static_cast<std::int32_t>(input.size());
        return uidna_nameToASCII_UTF8(idna, input.data(), size, out, capacity, &info, &status);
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

std::string ascii_lowercase(std::string_view text) {
    std::string out(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(text[i])));
    }
    return out;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
[[nodiscard]] std::expected<std::string, Kind> domain_to_ascii(std::string_view domain) {
    bool ascii = true;
    for (unsigned char c : domain) {
        if (c >= 0x80) ascii = false;
    }
    // 1. An ASCII domain is kept, lowercased, for web compatibility: its "xn--"
    // labels are not checked, whatever Unicode ToASCII would answer for them.
    // Otherwise result is Unicode ToASCII with domain_name set to domain,
    // CheckHyphens set to beStrict, CheckBidi set to true, CheckJoiners set to
    // true, UseSTD3ASCIIRules set to beStrict, Transitional_Processing set to
    // false and VerifyDnsLength set to beStrict.
    std::expected<std::string, std::uint32_t> result =
        ascii ? ascii_lowercase(domain) : uts46_to_ascii(domain);
    // 2. If result is a failure value, domain-to-ASCII validation error, return failure.
    if (!result) return std::unexpected(Kind::DomainToAscii);
    // 3. If beStrict is false: … If result is the empty string, domain-to-ASCII validation
    // error, return failure.
    // NOTE: the check for a forbidden domain code point that follows is made by the host
    // parser, after the call.
    if (result->empty()) return std::unexpected(Kind::DomainToAscii);
    // 5. Return result.
    return std::move(*result);
}

}  // namespace

// https://url.spec.whatwg.org/#percent-encoded-bytes
bool in_encode_set(EncodeSet set, unsigned char c) {
    // Each set includes the ones before it (userinfo includes path, ...).
    // "The C0 control percent-encode set are the C0 controls and all code points greater
    // than U+007E (~)."
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::Userinfo:
            // "the path percent-encode set and U+002F (/), U+003A (:), U+003B (;), U+003D (=),
            // U+0040 (@), U+005B ([) to U+005E (^), inclusive, and U+007C (|)"
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                (c >= '[' && c <= '^') || c == '|') {
                return true;
            }
            [[fallthrough]];
        case EncodeSet::Path:
            // "the query percent-encode set and U+003F (?), U+005E (^), U+0060 (`),
            // U+007B ({), and U+007D (})"
            if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
            if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
            return false;
        case EncodeSet::SpecialQuery:
            // "the query percent-encode set and U+0027 (')"
            if (c == '\'') return true;
            [[fallthrough]];
        case EncodeSet::Query:
            // "the C0 control percent-encode set and U+0020 SPACE, U+0022 ("), U+0023 (#),
            // U+003C (<), and U+003E (>)"
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::Fragment:
            // "the C0 control percent-encode set and U+0020 SPACE, U+0022 ("), U+003C (<),
            // U+003E (>), and U+0060 (`)"
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::C0Control:
            return false;
    }
    return false;
}

// https://url.spec.whatwg.org/#concept-host-parser
std::expected<ParsedHost, Kind> parse_host(std::string_view input, bool is_opaque) {
    // 1. If input starts with U+005B ([), then:
    if (!input.empty() && input.front() == '[') {
        // 1.1. If input does not end with U+005D (]), IPv6-unclosed validation error, return
        // failure.
        if (input.back() != ']' || input.size() < 2) return std::unexpected(Kind::Ipv6Unclosed);
        // 1.2. Return the result of IPv6 parsing input with its leading U+005B ([) and
        // trailing U+005D (]) removed.
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return ParsedHost{HostKind::Ipv6, serialize_ipv6(*address)};
    }
    // 2. If isOpaque is true, then return the result of opaque-host parsing input.
    if (is_opaque) return parse_opaque_host(input);
    // 3. Assert: input is not the empty string.
    // 4. Let domain be the result of running UTF-8 decode without BOM on the
    // percent-decoding of input. NOTE: decoding is left to ToASCII, which reads
    // ill-formed UTF-8 as U+FFFD and fails on it.
    std::string decoded;
    std::string_view domain = input;
    if (input.find('%') != std::string_view::npos) {
        decoded = percent_decode(input);
        domain = decoded;
    }
    // 5. Let asciiDomain be the result of running domain to ASCII with domain and false.
    auto ascii = domain_to_ascii(domain);
    // 6. If asciiDomain is failure, then return failure.
    if (!ascii) return std::unexpected(ascii.error());
    // NOTE: the last check of domain to ASCII with beStrict false: "If result contains a
    // forbidden domain code point, domain-invalid-code-point validation error, return
    // failure."
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_code_point(c)) {
            return std::unexpected(Kind::DomainInvalidCodePoint);
        }
    }
    // 7. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected(address.error());
        return ParsedHost{HostKind::Ipv4, serialize_ipv4(*address)};
    }
    // 8. Return asciiDomain.
    return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace webshell::url::detail

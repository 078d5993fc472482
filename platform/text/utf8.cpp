/*
 * Validates, repairs, counts and trims UTF-8 with ICU's UTF-8 macros. Validation, repair and
 * counting alternate between skip_ascii, which passes over ASCII runs eight bytes at a time, and
 * next_scalar, which takes one sequence or one maximal ill-formed subpart. Trimming walks scalar
 * by scalar.
 */
#include "platform/text/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace webshell::text {

namespace {

// The end of the run of ASCII bytes that starts at `pos`, eight at a time.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
    // Each byte's top bit; a word ANDed with this is nonzero exactly when one of its eight bytes
    // is 0x80 or above.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // `pos` must not exceed text.size(), or this unsigned subtraction wraps.
    while (text.size() - pos >= 8) {
        std::uint64_t w;
        // memcpy avoids an unaligned load, and byte order is irrelevant since every byte's high
        // bit is tested alike.
        std::memcpy(&w, text.data() + pos, 8);
        if (w & kHigh) break;
        pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
    return pos;
}

}  // namespace

Scalar next_scalar(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + pos);
    // No sequence is longer than four bytes, so a longer text decodes alike;
    // this also keeps the offsets in ICU's 32-bit range.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4));
    std::int32_t i = 0;
    UChar32 c;
    // Since `length` is at least 1, `i` ends between 1 and 4, so callers that advance by it always
    // make progress.
    U8_NEXT(s, i, length, c);  // on ill-formed bytes, steps over the maximal subpart
    if (c < 0) return Scalar{kReplacementCharacter, static_cast<std::size_t>(i), false};
    return Scalar{static_cast<char32_t>(c), static_cast<std::size_t>(i), true};
}

std::size_t sequence_length(unsigned char lead) {
    if (U8_IS_SINGLE(lead)) return 1;
    const std::size_t trail = U8_COUNT_TRAIL_BYTES(lead);
    // Bytes that cannot lead give 0 trail bytes: 0x80 gives 0, while 0xE2 gives 2 trail bytes, so
    // 3.
    return trail == 0 ? 0 : trail + 1;
}

std::optional<std::size_t> first_invalid(std::string_view text) {
    std::size_t pos = 0;
    // The offset returned is the lead of the first bad subpart: "ab\xFF" gives 2.
    while ((pos = skip_ascii(text, pos)) < text.size()) {
        const Scalar c = next_scalar(text, pos);
        if (!c.valid) return pos;
        pos += c.length;
    }
    return std::nullopt;
}

bool is_valid(std::string_view text) {
    return !first_invalid(text);
}

std::string replace_invalid(std::string_view bytes) {
    std::optional<std::size_t> bad = first_invalid(bytes);
    if (!bad) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    // Bytes before the first bad offset are already known well-formed.
    out.assign(bytes.substr(0, *bad));
    for (std::size_t pos = *bad; pos < bytes.size();) {
        const std::size_t ascii_end = skip_ascii(bytes, pos);
        out.append(bytes.substr(pos, ascii_end - pos));
        if ((pos = ascii_end) == bytes.size()) break;
        const Scalar c = next_scalar(bytes, pos);
        if (c.valid) {
            out.append(bytes.substr(pos, c.length));
        } else {
            // One U+FFFD per maximal subpart, so "\xF0\x80\x80" becomes three of them.
            append(out, kReplacementCharacter);
        }
        pos += c.length;
    }
    return out;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t ascii_end = skip_ascii(text, pos);
        n += ascii_end - pos;
        if ((pos = ascii_end) == text.size()) break;
        // An ill-formed subpart counts as one, matching replace_invalid.
        pos += next_scalar(text, pos).length;
        ++n;
    }
    return n;
}

void append(std::string& out, char32_t scalar) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, scalar);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Scalar c = next_scalar(text, pos);
        if (!c.valid || !is_white_space(c.value)) break;
        pos += c.length;
    }
    return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_white_space_start(text);
    // Forwards to the end of the last character that is not white space, so
    // ill-formed bytes split here as everywhere else.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Scalar c = next_scalar(text, pos);
        pos += c.length;
        // `end` stays 0 when every character is white space, giving an empty view.
        if (!c.valid || !is_white_space(c.value)) end = pos;
    }
    return text.substr(0, end);
}

}  // namespace webshell::text

// UTF-8 text: validation, lossy conversion, scalar iteration, encoding and the
// Unicode White_Space property. Every facility that looks inside UTF-8 uses
// these; none keeps a copy of its own.
//
// Well-formed UTF-8 is the shortest encoding of Unicode scalar values (U+0000
// to U+10FFFF, the surrogates U+D800 to U+DFFF excluded). Ill-formed bytes are
// read as the web's UTF-8 decoder reads them: each maximal subpart (the
// longest start of a well-formed sequence that stops short, or else one byte)
// is one error, and lossy conversion puts one U+FFFD in its place. So
// "\xE2\x82" is one error, while "\xF0\x80\x80" is three, since 0x80 cannot
// follow 0xF0.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace webshell::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step through UTF-8 text. `length` is the number of bytes taken: the
// sequence, or the maximal subpart when `valid` is false (then `value` is
// U+FFFD).
struct Scalar {
    char32_t value;
    std::size_t length;
    bool valid;
};

// Decodes the scalar value that starts at `pos`, which must be < text.size().
Scalar next_scalar(std::string_view text, std::size_t pos);

// The length in bytes of the sequence that a byte starts (1 to 4), or 0 for a
// byte that starts none (continuation bytes, 0xC0, 0xC1, 0xF5 to 0xFF). Only
// the lead byte is looked at: the sequence may still be ill-formed.
std::size_t sequence_length(unsigned char lead);

// The offset of the first ill-formed byte, or nothing when `text` is
// well-formed.
std::optional<std::size_t> first_invalid(std::string_view text);
bool is_valid(std::string_view text);

// `bytes` with each maximal subpart of ill-formed bytes replaced by U+FFFD.
std::string replace_invalid(std::string_view bytes);

// The number of scalar values that `replace_invalid(text)` holds: each
// well-formed sequence and each maximal ill-formed subpart counts once.
std::size_t scalar_count(std::string_view text);

// Appends the UTF-8 encoding of `scalar`, which must be a Unicode scalar value.
void append(std::string& out, char32_t scalar);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without the white space at its start, or at both ends. Ill-formed
// bytes are never white space.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace webshell::text

// Unicode helpers shared by the prompt text and the fingerprint decoders.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvex::app_lock::text {

// One step through UTF-8 text: the scalar value at `pos` and its length in
// bytes. A byte that does not start a well-formed sequence (overlong forms,
// surrogates and values above U+10FFFF included) is one character of its own
// that is never white space, so malformed text is read without loss.
struct Scalar {
    char32_t value;
    std::size_t length;
    bool valid;
};
Scalar next_scalar(std::string_view s, std::size_t pos);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace tarvex::app_lock::text

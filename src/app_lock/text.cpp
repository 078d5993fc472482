/*
 * Decodes one UTF-8 scalar at a byte offset, which must be below s.size(). The lead byte fixes the
 * length and the first payload bits, and each continuation byte adds six more.
 */
#include "src/app_lock/text.hpp"

namespace tarvex::app_lock::text {

Scalar next_scalar(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char b0 = byte(0);
    const Scalar invalid{b0, 1, false};
    if (b0 < 0x80) return Scalar{b0, 1, true};

    std::size_t length;
    char32_t value;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, min = 0x10000;
    } else {
        return invalid;
    }
    // A lead byte that promises more bytes than remain, such as E2 with one byte left, is invalid
    // on its own.
    if (s.size() - pos < length) return invalid;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return invalid;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // For example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so it is an
    // overlong form and invalid.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
    return Scalar{value, length, true};
}

}  // namespace tarvex::app_lock::text

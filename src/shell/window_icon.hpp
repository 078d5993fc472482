// The default window icon: the product's icon at 32x32.
#pragma once

#include <cstdint>
#include <span>

namespace tarvex::shell {

// 4,096 bytes of 8-bit straight-alpha RGBA, rows top to bottom; constant data.
std::span<const std::uint8_t, 4096> window_icon_pixels() noexcept;

}  // namespace tarvex::shell

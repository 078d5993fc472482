// Which variant of the app lock's per-platform part this build holds, as the
// build setting TARVEX_VARIANT chose it (linux or phone). The capability
// report takes its platform name from the same setting.
#pragma once

namespace tarvex::app_lock {

enum class Variant { LinuxDesktop, Phone };

#if defined(TARVEX_VARIANT_PHONE) && !defined(TARVEX_VARIANT_LINUX)
inline constexpr Variant kBuildVariant = Variant::Phone;
#elif defined(TARVEX_VARIANT_LINUX) && !defined(TARVEX_VARIANT_PHONE)
inline constexpr Variant kBuildVariant = Variant::LinuxDesktop;
#else
#error "define exactly one of TARVEX_VARIANT_LINUX and TARVEX_VARIANT_PHONE"
#endif

}  // namespace tarvex::app_lock

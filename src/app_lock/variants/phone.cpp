// The phone variant: on a phone the lock is the biometric device-feature
// module, which the hosted app calls directly. Both operations say so at once.
#include "src/app_lock/platform.hpp"

namespace tarvex::app_lock::platform {

namespace {
constexpr std::string_view kUseBiometric = "On a phone the lock uses the biometric plugin.";
}  // namespace

AppLockStatus status() {
    return AppLockStatus::unavailable(std::string(kUseBiometric));
}

std::expected<bool, std::string> authenticate(std::string_view, const Parent&) {
    return std::unexpected(std::string(kUseBiometric));
}

Parent parent_of(webshell::app::NativeWindowRef) {
    return Parent{};
}

}  // namespace tarvex::app_lock::platform

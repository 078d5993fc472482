// The Linux desktop variant: the fingerprint service, with the platform's
// modal prompt dialog over the calling window.
#include "src/app_lock/platform.hpp"
#include "src/app_lock/variants/fprintd.hpp"

namespace tarvex::app_lock::platform {

AppLockStatus status() {
    return fprintd::status(fprintd::default_tools());
}

std::expected<bool, std::string> authenticate(std::string_view prompt_text, const Parent& parent) {
    return fprintd::authenticate(fprintd::default_tools(), prompt_text,
                                 fprintd::dialog_prompt(parent));
}

Parent parent_of(webshell::app::NativeWindowRef window) {
    return Parent(window);
}

}  // namespace tarvex::app_lock::platform

// The per-platform part of the app lock. One variant is built, chosen by the
// build setting TARVEX_VARIANT (see src/app_lock/module.cmake):
//  - phone (variants/phone.cpp): the lock is the biometric device-feature
//    module, so both operations point there;
//  - linux (variants/linux.cpp): the system fingerprint service, fprintd,
//    through its command-line tools, with the platform's modal prompt dialog.
//
// `status` and `authenticate` may block for as long as the device or its
// owner takes: they run only as jobs on the task runtime's blocking pool.
// `parent_of` runs on the main thread, where the calling window lives, before
// the operation starts, and gives what the job needs of the window, which the
// job then owns.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/app/native_window.hpp"
#include "src/app_lock/status.hpp"
#include "src/app_lock/variant.hpp"

#if defined(TARVEX_VARIANT_LINUX)
#include "platform/webview/prompt_dialog.hpp"
#endif

namespace tarvex::app_lock::platform {

#if defined(TARVEX_VARIANT_LINUX)
// A reference to the calling window, to parent the prompt dialog to.
using Parent = webshell::webview::PromptParent;
#else
// The phone variant takes nothing from the window.
struct Parent {};
#endif

AppLockStatus status();
[[nodiscard]] std::expected<bool, std::string> authenticate(std::string_view prompt_text,
                                                            const Parent& parent);
Parent parent_of(webshell::app::NativeWindowRef window);

}  // namespace tarvex::app_lock::platform

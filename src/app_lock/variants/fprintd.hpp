// The Linux desktop's app lock: the system fingerprint service, fprintd,
// reached through its command-line tools `fprintd-list` and `fprintd-verify`.
// The tools are run by absolute path from a tool directory (the build setting
// TARVEX_FPRINTD_DIR, /usr/bin by default; tests pass their own), never
// through PATH or a shell, for the current user (getpwuid(geteuid())), each
// with a time limit after which it is killed.
//
// Thread safety: the functions keep no state; they block while a tool runs
// and so belong on the task runtime's blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/webview/prompt_dialog.hpp"
#include "src/app_lock/status.hpp"

namespace tarvex::app_lock::fprintd {

struct Tools {
    std::string dir;  // absolute directory of fprintd-list and fprintd-verify
    std::chrono::milliseconds list_limit{10000};
    std::chrono::milliseconds verify_limit{60000};
};

// The tools of the build setting, with the default time limits.
Tools default_tools();

// Available with the method "fprintd" when the current user has an enrolled
// finger; otherwise unavailable with the reason.
AppLockStatus status(const Tools& tools);

// Shows the prompt text while the verification runs and returns the function
// that closes it again. `cancel`, called from any thread, stops the
// verification; the verdict is then false.
using OpenPrompt =
    std::function<std::function<void()>(std::string text, std::function<void()> cancel)>;

// The platform's modal prompt dialog over `parent` (which must outlive the
// verification).
OpenPrompt dialog_prompt(const webshell::webview::PromptParent& parent);

// True when the finger matched; false when it did not or the prompt was
// cancelled; a message when the check could not be made.
[[nodiscard]] std::expected<bool, std::string> authenticate(const Tools& tools,
                                                            std::string_view prompt_text,
                                                            const OpenPrompt& open_prompt);

}  // namespace tarvex::app_lock::fprintd

#include "src/app_lock/decoders.hpp"

#include <string>

#include "platform/text/utf8.hpp"

namespace tarvex::app_lock {

namespace {

// Calls `passes` on each line of `text` in order and stops at the first that
// passes. A line ends at a line feed, which is not part of it, nor is a
// carriage return right before it; other carriage returns stay. What follows
// the last line feed is a line only when it is not empty.
template <class Test>
bool any_line(std::string_view text, Test passes) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(lf + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        if (passes(line)) return true;
    }
    return false;
}

}  // namespace

AppLockStatus windows_status_from(std::int32_t state) {
    switch (state) {
        case 0:
            return AppLockStatus::available("windows-hello");
        case 1:
            return AppLockStatus::unavailable(
                "This computer has no Windows Hello device (camera, fingerprint reader or PIN).");
        case 2:
            return AppLockStatus::unavailable(
                "Windows Hello is turned off for this account by the organisation's policy.");
        case 3:
            return AppLockStatus::unavailable(
                "Windows Hello is not set up. Set it up in Settings \u203A Accounts \u203A "
                "Sign-in options.");
        case 4:
            return AppLockStatus::unavailable(
                "Windows Hello is busy with another app. Try again in a moment.");
        default:
            return AppLockStatus::unavailable("Windows Hello answered with an unknown state (" +
                                              std::to_string(state) + ").");
    }
}

bool windows_verified(std::int32_t result) {
    return result == 0;
}

bool fprintd_has_enrolled_finger(std::string_view listing) {
    return any_line(listing, [](std::string_view line) {
        return webshell::text::trim_white_space_start(line).starts_with("- #");
    });
}

bool fprintd_matched(std::string_view attempt) {
    return any_line(attempt, [](std::string_view line) {
        return line.find("verify-match") != std::string_view::npos;
    });
}

}  // namespace tarvex::app_lock

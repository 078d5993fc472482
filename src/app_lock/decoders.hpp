// Decoders of the desktop authentication services' answers: Windows Hello's
// availability state and verification result codes, and the text that the
// fingerprint service's command-line tools print. They keep no state and
// touch no device, file or service.
//
// Thread safety: pure functions; any thread may call them at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/app_lock/status.hpp"

namespace tarvex::app_lock {

// 0: available by "windows-hello"; 1 to 4: unavailable with the state's
// message; any other code: unavailable, naming the code.
AppLockStatus windows_status_from(std::int32_t state);
// True exactly for 0.
bool windows_verified(std::int32_t result);

// True when a line of the listing begins, after white space, with "- #".
bool fprintd_has_enrolled_finger(std::string_view listing);
// True when a line of the attempt's text holds "verify-match".
bool fprintd_matched(std::string_view attempt);

}  // namespace tarvex::app_lock

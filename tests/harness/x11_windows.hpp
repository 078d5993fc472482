// What the X server shows, read over a connection of the test's own.
//
// Windows of other programs on the same display come and go while the tree
// is walked; a window that vanishes between two requests is skipped, never
// taken for an error of the search. (A search that gives up on the first
// such error reads as "no window" now and then on a busy shared display.)
//
// Thread safety: every call opens and closes its own connection; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace webshell::test {

// The viewable windows on $DISPLAY whose _NET_WM_PID is `pid` and whose
// WM_CLASS class is exactly `wm_class`; -1 when the display cannot be opened.
int x11_visible_windows(pid_t pid, const std::string& wm_class);

// Waits up to `timeout` for a viewable window whose title (_NET_WM_NAME, or
// WM_NAME without it) is exactly `title`; its id, or nothing on timeout.
std::optional<std::uint32_t> x11_wait_visible_window(const std::string& title,
                                                     std::chrono::milliseconds timeout);

}  // namespace webshell::test

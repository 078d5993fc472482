// What the X server shows, read over a connection of the test's own.
//
// Windows of other programs on the same display come and go while the tree
// is walked; a window that vanishes between two requests is skipped, never
// taken for an error of the search. (A search that gives up on the first
// such error reads as "no window" now and then on a busy shared display.)
//
// Thread safety: every call opens and closes its own connection; any thread
// (but x11_window_id).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace webshell::test {

// The viewable windows on $DISPLAY whose _NET_WM_PID is `pid` and whose
// WM_CLASS class is exactly `wm_class`; -1 when the display cannot be opened.
int x11_visible_windows(pid_t pid, const std::string& wm_class);

// The ids of those windows, in the order of the walk.
std::vector<std::uint32_t> x11_app_windows(pid_t pid, const std::string& wm_class);

// One picture of a window's _NET_WM_ICON: its size and its pixels as the
// property holds them, ARGB cardinals (alpha in the top byte), rows top to
// bottom.
struct X11Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> argb;
};

// The X11 id of a shown GtkWindow (a NativeWindowRef's handle), once the
// toolkit's requests so far have reached the display; 0 on another display.
// Main thread.
std::uint32_t x11_window_id(void* gtk_window);

// Waits up to `timeout` for `window` to carry _NET_WM_ICON; its pictures in
// the property's order, or none on timeout, when the window is gone or when
// the property is not a well-formed list of pictures.
std::vector<X11Icon> x11_wait_window_icons(std::uint32_t window, std::chrono::milliseconds timeout);

// Waits up to `timeout` for a viewable window whose title (_NET_WM_NAME, or
// WM_NAME without it) is exactly `title`; its id, or nothing on timeout.
std::optional<std::uint32_t> x11_wait_visible_window(const std::string& title,
                                                     std::chrono::milliseconds timeout);

}  // namespace webshell::test

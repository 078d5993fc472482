// The default window icon of an application.
#pragma once

#include <gtk/gtk.h>

namespace webshell::app::detail {
struct AppCore;
}

namespace webshell::webview {

// GTK 4 shows window icons by name from the icon theme: the context's
// default window icon is written as a PNG into the application's cache
// directory (icons/<identifier>.png), that folder joins the
// theme's search path and the identifier becomes the default icon name of
// every window. Without an icon, or with pixels too short for its size,
// windows keep the toolkit's default. Main thread.
void install_default_icon(app::detail::AppCore& core);

// On X11 the window also carries the icon's pixels (_NET_WM_ICON), which a
// task bar reads when no installed theme icon matches the window. The
// toolkit writes them itself only for an icon the theme has in its sized
// folders (an installed icon, whose sizes are kept, each once: the toolkit's
// extra 48x48 picture of the scalable icon is dropped); otherwise the
// context's default window icon is written when the window is realized.
// Nothing on other displays. Main thread, before the window is shown.
void attach_icon_pixels(GtkWindow* window, const app::detail::AppCore& core);

}  // namespace webshell::webview

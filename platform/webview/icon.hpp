// The default window icon of an application.
#pragma once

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

}  // namespace webshell::webview

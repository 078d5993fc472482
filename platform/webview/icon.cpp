#include "platform/webview/icon.hpp"

#include <gtk/gtk.h>

#include <string>

#include "platform/webview/core.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::webview {

void install_default_icon(app::detail::AppCore& core) {
    const auto& icon = core.context.default_window_icon;
    const std::string& name = core.context.config.identifier;
    if (!icon || icon->width == 0 || icon->height == 0) return;
    const std::size_t stride = std::size_t{icon->width} * 4;
    if (icon->pixels.size() < stride * icon->height) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;

    GRef<GBytes> pixels = adopt_ref(g_bytes_new_static(icon->pixels.data(), stride * icon->height));
    GRef<GdkTexture> texture = adopt_ref(
        gdk_memory_texture_new(static_cast<int>(icon->width), static_cast<int>(icon->height),
                               GDK_MEMORY_R8G8B8A8, pixels.get(), stride));
    GRef<GBytes> png = adopt_ref(gdk_texture_save_to_png_bytes(texture.get()));
    // An icon file directly in a search-path folder is found without a
    // theme index.
    std::filesystem::path root = core.cache_dir / "icons";
    const std::filesystem::path& dir = root;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool written = false;
    if (!ec) {
        std::string file = (dir / (name + ".png")).string();
        gsize length = 0;
        const void* data = g_bytes_get_data(png.get(), &length);
        written = g_file_set_contents(file.c_str(), static_cast<const char*>(data),
                                      static_cast<gssize>(length), nullptr);
    }
    if (!written) return;  // the toolkit's default icon stays
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), root.c_str());
    gtk_window_set_default_icon_name(name.c_str());
}

}  // namespace webshell::webview

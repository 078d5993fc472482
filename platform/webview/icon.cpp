#include "platform/webview/icon.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/callbacks.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/gref.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#endif

namespace webshell::webview {
namespace {

// The context's default window icon when its pixels cover its size.
const app::Image* usable_icon(const app::detail::AppCore& core) {
    const auto& icon = core.context.default_window_icon;
    if (!icon || icon->width == 0 || icon->height == 0) return nullptr;
    if (icon->pixels.size() / 4 / icon->width < icon->height) return nullptr;
    return &*icon;
}

#ifdef GDK_WINDOWING_X11
// Whether the toolkit put the window's icon on it from the theme: it does
// so for the sizes the theme lists for the icon's name, and for nothing
// else.
bool theme_has_sized_icon(GtkWindow* window) {
    const char* name = gtk_window_get_icon_name(window);
    if (!name) name = gtk_window_get_default_icon_name();
    if (!name) return false;
    GtkIconTheme* theme =
        gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(window)));
    g_autofree int* sizes = gtk_icon_theme_get_icon_sizes(theme, name);
    return sizes && sizes[0] != 0;
}

// The value of _NET_WM_ICON for one picture: width, height, then each pixel
// as a straight-alpha ARGB cardinal. Xlib takes 32-bit items as longs.
using IconProperty = std::vector<unsigned long>;

IconProperty icon_property(const app::Image& icon) {
    IconProperty value{icon.width, icon.height};
    const std::size_t count = std::size_t{icon.width} * icon.height;
    value.reserve(2 + count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &icon.pixels[4 * i];
        value.push_back(static_cast<unsigned long>(p[3]) << 24 |
                        static_cast<unsigned long>(p[0]) << 16 |
                        static_cast<unsigned long>(p[1]) << 8 | p[2]);
    }
    return value;
}

// The pictures of a _NET_WM_ICON value, each size once: the first picture
// of a size is kept. Null when the value does not divide into pictures.
std::optional<IconProperty> without_repeated_sizes(const unsigned long* items, std::size_t count) {
    IconProperty kept;
    std::set<std::pair<unsigned long, unsigned long>> seen;
    for (std::size_t i = 0; i < count;) {
        if (count - i < 2) return std::nullopt;
        const unsigned long width = items[i], height = items[i + 1];
        if (width == 0 || height == 0 || (count - i - 2) / width < height) return std::nullopt;
        const std::size_t end = i + 2 + width * height;
        if (seen.insert({width, height}).second) kept.insert(kept.end(), items + i, items + end);
        i = end;
    }
    return kept;
}

// The toolkit lists one picture per size the theme has for the icon's name,
// and for the scalable one a picture at 48x48 besides: beside an installed
// 48x48 icon, the same size twice. The later pictures of a size are dropped.
void drop_repeated_sizes(Display* xdisplay, Window xid, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(xdisplay, xid, property, 0, std::numeric_limits<long>::max() / 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) != Success) {
        return;
    }
    std::optional<IconProperty> kept;
    if (type == XA_CARDINAL && format == 32 && after == 0) {
        kept = without_repeated_sizes(reinterpret_cast<const unsigned long*>(data), count);
    }
    if (data) XFree(data);
    if (!kept || kept->size() == count) return;
    XChangeProperty(xdisplay, xid, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kept->data()),
                    static_cast<int>(kept->size()));
}

// After the toolkit's own realize step, which has set the icon from the
// theme or, without a sized theme icon, removed it. (The toolkit's own
// writer would store premultiplied colours, which task bars show with dark
// edges, so the built-in picture is written here.)
void on_realize(GtkWidget* widget, gpointer data) noexcept {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return;
    GdkDisplay* display = gdk_surface_get_display(surface);
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    const Window xid = gdk_x11_surface_get_xid(surface);
    const Atom property = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON");
    if (theme_has_sized_icon(GTK_WINDOW(widget)))
        return drop_repeated_sizes(xdisplay, xid, property);
    const auto& value = GBox<IconProperty>::of(data);
    if (value.empty()) return;
    XChangeProperty(xdisplay, xid, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
}
#endif

}  // namespace

void install_default_icon(app::detail::AppCore& core) {
    const std::string& name = core.context.config.identifier;
    const app::Image* icon = usable_icon(core);
    if (!icon) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    const std::size_t stride = std::size_t{icon->width} * 4;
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

void attach_icon_pixels(GtkWindow* window, const app::detail::AppCore& core) {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)))) return;
    // Without a built-in icon the value is empty: the handler then only
    // tidies the theme's pictures. The value lives as long as the handler.
    const app::Image* icon = usable_icon(core);
    connect_boxed(window, "realize", G_CALLBACK(on_realize),
                  icon ? icon_property(*icon) : IconProperty{});
#else
    (void)window;
    (void)core;
#endif
}

}  // namespace webshell::webview

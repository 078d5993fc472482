/*
 * Answers tests' questions about X11 windows by asking the X server directly over xcb; each public
 * function opens its own Connection for the length of the call. Connection interns atoms, reads
 * raw and 32-bit cardinal properties, checks map state and walks every screen's window tree.
 * walk_app_windows filters that walk by _NET_WM_PID, the class half of WM_CLASS and viewability,
 * and it serves both the counting and the listing function. The two wait functions poll every 100
 * ms until a deadline.
 */
#include "tests/harness/x11_windows.hpp"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace webshell::test {
namespace {

// xcb replies are allocated with malloc, so Reply releases them with free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Connects to the display named by $DISPLAY. xcb hands back a connection object even when
// connecting fails, so ok() asks for its error state and the destructor can disconnect in either
// case.
struct Connection {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return xcb_connection_has_error(c) == 0; }

    xcb_atom_t atom(const char* name) const {
        // With only_if_exists set, an atom that no client has interned comes back as XCB_ATOM_NONE
        // and is not created, so later property lookups answer nothing at once. A failed request
        // also gives NONE.
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // The property's bytes; nothing when the window is gone or lacks it.
    std::optional<std::string> property(xcb_window_t w, xcb_atom_t name) const {
        if (name == XCB_ATOM_NONE) return std::nullopt;
        // The length is counted in 32-bit units, so at most 16384 bytes are read. A reply of type
        // NONE means the window lacks the property.
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
        if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
        const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
        const int bytes = xcb_get_property_value_length(r.get());
        return std::string(data, static_cast<std::size_t>(bytes));
    }

    // A 32-bit property as its cardinals, whatever its length; nothing when
    // the window is gone, lacks it or it has another format.
    std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t w, xcb_atom_t name) const {
        if (name == XCB_ATOM_NONE) return std::nullopt;
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, name, XCB_ATOM_CARDINAL, 0, UINT32_MAX / 4), nullptr));
        if (!r || r->type != XCB_ATOM_CARDINAL || r->format != 32) return std::nullopt;
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
        // The value length is in bytes; dividing by 4 gives the number of cardinals.
        return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(r.get()) / 4);
    }

    bool viewable(xcb_window_t w) const {
        Reply<xcb_get_window_attributes_reply_t> r(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        // A vanished window gives no reply and so false; a mapped window under an unmapped
        // ancestor is not VIEWABLE.
        return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // Calls `visit` for every window below the screens' roots; the children
    // of a window that is gone meanwhile are simply not there.
    void walk(const std::function<void(xcb_window_t)>& visit) const {
        // pending is a stack, so the walk goes depth-first. Each window is visited when its
        // parent's children are listed, so the roots themselves are never visited.
        std::vector<xcb_window_t> pending;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem; xcb_screen_next(&it))
            pending.push_back(it.data->root);
        while (!pending.empty()) {
            const xcb_window_t w = pending.back();
            pending.pop_back();
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
            if (!tree) continue;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            const int n = xcb_query_tree_children_length(tree.get());
            for (int i = 0; i < n; ++i) {
                visit(children[i]);
                pending.push_back(children[i]);
            }
        }
    }
};

// Calls `visit` for the viewable windows of `pid` with class `wm_class`.
void walk_app_windows(const Connection& x, pid_t pid, const std::string& wm_class,
                      const std::function<void(xcb_window_t)>& visit) {
    const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
    x.walk([&](xcb_window_t w) {
        const auto p = x.property(w, pid_atom);
        // _NET_WM_PID is one 32-bit cardinal, and xcb delivers format-32 data in this client's
        // byte order, so 4 bytes copied give the number.
        if (!p || p->size() != 4) return;
        std::uint32_t value;
        std::memcpy(&value, p->data(), 4);
        if (value != static_cast<std::uint32_t>(pid)) return;
        // WM_CLASS is "instance\0class\0".
        const auto cls = x.property(w, XCB_ATOM_WM_CLASS);
        if (!cls) return;
        const std::string_view all(*cls);
        // Example: "app\0App\0" has its instance end at 3, which leaves "App\0", and the trailing
        // null is cut. A value without any null has no class and is skipped.
        const auto first_end = all.find('\0');
        if (first_end == std::string_view::npos) return;
        std::string_view klass = all.substr(first_end + 1);
        if (const auto end = klass.find('\0'); end != std::string_view::npos)
            klass = klass.substr(0, end);
        // Viewability costs a round trip, so it is checked only for windows that already match.
        if (klass == wm_class && x.viewable(w)) visit(w);
    });
}

// The pictures of a _NET_WM_ICON value (width, height, then the pixels, for
// each picture); none when a picture is empty or longer than the value.
std::vector<X11Icon> parse_icons(const std::vector<std::uint32_t>& value) {
    std::vector<X11Icon> icons;
    std::size_t at = 0;
    while (at < value.size()) {
        if (value.size() - at < 2) return {};
        X11Icon icon{value[at], value[at + 1], {}};
        at += 2;
        // The product is formed in 64 bits so two large sizes cannot wrap. Example: {2, 1, p, q}
        // gives one 2x1 icon with pixels {p, q}; {2, 2, p, q} asks for 4 pixels where 2 remain and
        // yields nothing.
        const std::uint64_t n = std::uint64_t{icon.width} * icon.height;
        if (n == 0 || n > value.size() - at) return {};
        icon.argb.assign(value.begin() + static_cast<std::ptrdiff_t>(at),
                         value.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        icons.push_back(std::move(icon));
    }
    return icons;
}

}  // namespace

int x11_visible_windows(pid_t pid, const std::string& wm_class) {
    Connection x;
    // -1 keeps an unreachable display apart from zero matching windows.
    if (!x.ok()) return -1;
    int count = 0;
    walk_app_windows(x, pid, wm_class, [&](xcb_window_t) { ++count; });
    return count;
}

std::vector<std::uint32_t> x11_app_windows(pid_t pid, const std::string& wm_class) {
    Connection x;
    std::vector<std::uint32_t> found;
    // An unreachable display gives an empty list, the same as no match.
    if (x.ok()) walk_app_windows(x, pid, wm_class, [&](xcb_window_t w) { found.push_back(w); });
    return found;
}

std::uint32_t x11_window_id(void* gtk_window) {
    GtkWidget* widget = GTK_WIDGET(gtk_window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget));
    // A widget without a surface is not realized, and a display other than X11 has no XID; both
    // give 0.
    if (!GDK_IS_X11_DISPLAY(display) || !surface) return 0;
    // Waits until the server has handled the toolkit's requests, so a separate xcb connection
    // opened next can already see the window.
    gdk_display_sync(display);
    return static_cast<std::uint32_t>(gdk_x11_surface_get_xid(surface));
}

std::vector<X11Icon> x11_wait_window_icons(std::uint32_t window,
                                           std::chrono::milliseconds timeout) {
    Connection x;
    if (!x.ok()) return {};
    const xcb_atom_t icon_atom = x.atom("_NET_WM_ICON");
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The body runs before the deadline is checked, so a zero timeout still makes one attempt.
    do {
        // Once the property exists it is parsed once; a malformed value ends the wait with an
        // empty result.
        if (auto value = x.cardinals(window, icon_atom)) return parse_icons(*value);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

std::optional<std::uint32_t> x11_wait_visible_window(const std::string& title,
                                                     std::chrono::milliseconds timeout) {
    Connection x;
    if (!x.ok()) return std::nullopt;
    const xcb_atom_t net_name = x.atom("_NET_WM_NAME");
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        std::optional<std::uint32_t> found;
        // Each round walks the whole tree afresh. After a match the remaining windows are still
        // walked but ignored.
        x.walk([&](xcb_window_t w) {
            if (found) return;
            auto name = x.property(w, net_name);
            // WM_NAME is read only when _NET_WM_NAME is missing; the titles are compared as raw
            // bytes.
            if (!name) name = x.property(w, XCB_ATOM_WM_NAME);
            if (name && *name == title && x.viewable(w)) found = w;
        });
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

}  // namespace webshell::test

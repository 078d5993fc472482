#include "tests/harness/x11_windows.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace webshell::test {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Connection {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return xcb_connection_has_error(c) == 0; }

    xcb_atom_t atom(const char* name) const {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    // The property's bytes; nothing when the window is gone or lacks it.
    std::optional<std::string> property(xcb_window_t w, xcb_atom_t name) const {
        if (name == XCB_ATOM_NONE) return std::nullopt;
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), nullptr));
        if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
        const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
        const int bytes = xcb_get_property_value_length(r.get());
        return std::string(data, static_cast<std::size_t>(bytes));
    }

    bool viewable(xcb_window_t w) const {
        Reply<xcb_get_window_attributes_reply_t> r(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // Calls `visit` for every window below the screens' roots; the children
    // of a window that is gone meanwhile are simply not there.
    void walk(const std::function<void(xcb_window_t)>& visit) const {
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

}  // namespace

int x11_visible_windows(pid_t pid, const std::string& wm_class) {
    Connection x;
    if (!x.ok()) return -1;
    const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
    int count = 0;
    x.walk([&](xcb_window_t w) {
        const auto p = x.property(w, pid_atom);
        if (!p || p->size() != 4) return;
        std::uint32_t value;
        std::memcpy(&value, p->data(), 4);
        if (value != static_cast<std::uint32_t>(pid)) return;
        // WM_CLASS is "instance\0class\0".
        const auto cls = x.property(w, XCB_ATOM_WM_CLASS);
        if (!cls) return;
        const std::string_view all(*cls);
        const auto first_end = all.find('\0');
        if (first_end == std::string_view::npos) return;
        std::string_view klass = all.substr(first_end + 1);
        if (const auto end = klass.find('\0'); end != std::string_view::npos)
            klass = klass.substr(0, end);
        if (klass == wm_class && x.viewable(w)) ++count;
    });
    return count;
}

std::optional<std::uint32_t> x11_wait_visible_window(const std::string& title,
                                                     std::chrono::milliseconds timeout) {
    Connection x;
    if (!x.ok()) return std::nullopt;
    const xcb_atom_t net_name = x.atom("_NET_WM_NAME");
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        std::optional<std::uint32_t> found;
        x.walk([&](xcb_window_t w) {
            if (found) return;
            auto name = x.property(w, net_name);
            if (!name) name = x.property(w, XCB_ATOM_WM_NAME);
            if (name && *name == title && x.viewable(w)) found = w;
        });
        if (found) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

}  // namespace webshell::test

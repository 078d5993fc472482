// The internal records behind `app::App` and `app::Window` on the GTK/WebKit
// backend.
//
// Thread safety: `AppCore`'s context, state, handler and directories are
// immutable once the application runs; its modules are behind
// `modules_mutex`; everything else, and every `WindowCore`, is main-thread
// only.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/app/module.hpp"
#include "platform/app/window.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::app::detail {

struct WindowCore {
    std::weak_ptr<AppCore> app;
    std::string label;
    GtkWindow* window = nullptr;  // null once destroyed
    webview::GRef<WebKitWebView> view;
    NavigationCallback navigation;
    NavigationFrames frames = NavigationFrames::main_frame;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    Context context;
    StateMap state;
    CommandHandler handler;
    SetupStep setup;  // taken when it runs
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::unique_ptr<webview::Engine> engine;
    GtkApplication* gtk_app = nullptr;  // with an application id only; windows join it

    mutable std::mutex modules_mutex;
    std::map<std::string, std::unique_ptr<Module>, std::less<>> modules;

    std::vector<std::shared_ptr<WindowCore>> windows;  // open, in build order
    webview::GRef<GMainLoop> loop;
    bool started = false;      // the setup step has returned
    bool ever_opened = false;  // a window has been built
    std::exception_ptr failure;

    // Ends the event loop (the GTK application's run when there is one).
    void quit() noexcept;
    // Records the first failure of a main-thread callback and ends the loop;
    // `Builder::run` raises it again.
    void fail(std::exception_ptr error) noexcept;
    void window_closed(WindowCore* window) noexcept;
};

// Runs `body` as a GLib/WebKit callback: nothing escapes into C frames; an
// exception (a fatal error among them) ends the application's loop and is
// raised again from `Builder::run`.
template <class F>
void guarded(AppCore* core, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        if (core) core->fail(std::current_exception());
    }
}

}  // namespace webshell::app::detail

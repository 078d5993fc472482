// The GTK/WebKit backend behind `app::App` and `app::Window`
// (platform/app/backend.hpp).
//
// Thread safety: what `AppCore` adds to its `AppBackend` record, and every
// `WindowCore` apart from its label, is main-thread only. The overrides of
// the backend interface check it with `webview::require_main_thread`.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/app/backend.hpp"
#include "platform/app/window.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::app::detail {

struct AppCore;

struct WindowCore final : WindowBackend {
    NativeWindowRef native_ref() const override;
    bool is_open() const override;
    void close() override;

    std::weak_ptr<AppCore> app;
    GtkWindow* window = nullptr;  // null once destroyed
    webview::GRef<WebKitWebView> view;
    NavigationCallback navigation;
    NavigationFrames frames = NavigationFrames::MainFrame;
};

struct AppCore final : AppBackend, std::enable_shared_from_this<AppCore> {
    // Modules are released before the engine they may use.
    ~AppCore() override { modules.clear(); }

    std::vector<std::shared_ptr<WindowBackend>> open_windows() const override;
    std::shared_ptr<WindowBackend> find_window(std::string_view label) const override;
    [[nodiscard]] std::expected<Window, std::string> build_window(WindowSpec spec) override;

    SetupStep setup;  // taken when it runs
    std::unique_ptr<webview::Engine> engine;
    GtkApplication* gtk_app = nullptr;  // with an application id only; windows join it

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

// The engine-backed record behind a handle; a fatal error for a handle over
// another backend.
inline AppCore& engine_core(const App& app) {
    auto* core = dynamic_cast<AppCore*>(&app.backend());
    if (!core) rt::fatal("the application does not run on the web engine");
    return *core;
}
inline WindowCore& engine_window(const Window& window) {
    auto* core = dynamic_cast<WindowCore*>(&window.backend());
    if (!core) rt::fatal("the window does not run on the web engine");
    return *core;
}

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

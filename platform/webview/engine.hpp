// The web engine of a running application, for the platform's own
// facilities that work with WebKit directly (the command bridge, modules,
// tests and benchmarks). Applications use platform/app instead.
//
// One `Engine` belongs to each running application: one WebKitWebContext,
// one persistent WebKitNetworkSession (website data under the application's
// data and cache directories), the asset scheme, the page start-up scripts,
// and the registry that maps each web view back to its window.
//
// Facilities that hook into every application install themselves in
// `Engine::install_facilities` (engine.cpp), which runs when the engine is
// created, before the assets' set-up, the setup step and any window.
//
// Thread safety: main thread only (`web_view` checks that it runs there).
// `run_on_main` and `on_main_thread` (platform/webview/main_thread.hpp,
// included here) may be called from any thread.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/app/window.hpp"
#include "platform/webview/gref.hpp"
#include "platform/webview/main_thread.hpp"

namespace webshell::app::detail {
struct AppCore;  // platform/webview/core.hpp
}

namespace webshell::webview {

// What the platform knows of one of its web views.
struct ViewInfo {
    app::App app;
    std::string window_label;
    std::string webview_label;
};

class Engine {
  public:
    // Answers one request of a registered scheme; called on the main thread.
    // The handler finishes the request (now or later, on the main thread).
    using SchemeHandler = std::function<void(WebKitURISchemeRequest* request)>;
    struct SchemeOptions {
        bool secure = true;         // a secure context, like https
        bool cors_enabled = false;  // fetch/XHR from other origins may reach it
    };

    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The engine of a running application.
    static Engine& of(const app::App& app);

    WebKitWebContext* web_context() const { return context_.get(); }
    WebKitNetworkSession* network_session() const { return session_.get(); }

    // Registers a custom URI scheme on the web context. Register before any
    // page that uses it loads (in `install_facilities` or the setup step).
    // The engine lets its web views show addresses of registered schemes.
    void register_scheme(const std::string& scheme, SchemeHandler handler, SchemeOptions options);
    bool is_registered_scheme(std::string_view scheme) const;

    // Adds a user script to the content manager of every web view, those
    // already built and every later one; by default at document start in
    // every frame.
    void add_user_script(
        std::string source,
        WebKitUserScriptInjectionTime time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);

    // The window and webview labels and the application of one of this
    // application's web views; nullopt for a view the platform did not make.
    std::optional<ViewInfo> lookup(WebKitWebView* view) const;
    // Looks the view up in every running application.
    static std::optional<ViewInfo> lookup_any(WebKitWebView* view);

    // The web view of an open window, or null once it has closed (main
    // thread).
    static WebKitWebView* web_view(const app::Window& window);

    // ---- for the platform's own backend ------------------------------------
    explicit Engine(std::weak_ptr<app::detail::AppCore> app, GRef<WebKitWebContext> context,
                    GRef<WebKitNetworkSession> session);
    // Creates the content manager of a new web view with every user script.
    WebKitUserContentManager* new_content_manager();
    void register_view(WebKitWebView* view, std::string window_label, std::string webview_label);
    void unregister_view(WebKitWebView* view);
    // Releases the engine's GObjects; called on the main thread when the
    // application's event loop has ended.
    void shut_down();
    void install_facilities();

  private:
    struct Script {
        std::string source;
        WebKitUserScriptInjectionTime time;
        WebKitUserContentInjectedFrames frames;
    };
    struct Labels {
        std::string window_label, webview_label;
    };
    std::weak_ptr<app::detail::AppCore> app_;
    GRef<WebKitWebContext> context_;
    GRef<WebKitNetworkSession> session_;
    std::vector<Script> scripts_;
    std::vector<GRef<WebKitUserContentManager>> managers_;  // one per live web view
    std::vector<std::string> schemes_;
    std::unordered_map<WebKitWebView*, Labels> views_;
};

// Appends an address a page chose to a log line: cut to a bounded length
// (then "..."), with control characters replaced, so it cannot forge lines.
void append_loggable(std::string& line, std::string_view address);

}  // namespace webshell::webview

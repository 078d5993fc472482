// Windows: each holds one web view with the window's label.
//
//     auto window = WindowBuilder(app, "main", WebviewUrl::app("index.html"))
//                       .on_navigation([](const url::Url& target) { return allowed(target); })
//                       .build();
//
// The navigation callback is asked, with the parsed target address, about
// the navigations of the window's web view: link clicks, scripted location
// changes, redirects, links that ask for a new window and `window.open`;
// false cancels the navigation. Which frames it is asked about is the
// window's `NavigationFrames`:
//  - `main_frame` (the default): the page's own frame only. Frames inside
//    the page load whatever they are pointed at and never reach the
//    callback. The engine tells the main frame apart only once a response
//    has arrived, so the callback is asked when the main frame's document
//    (after any redirects) is about to be shown, and a no drops that
//    document before it replaces the page. Until then the engine treats the
//    navigation as begun and fails the page's requests in flight and those
//    it makes meanwhile, as on a network error (the page bridge sends its
//    calls again, and each still runs once). Addresses that load without
//    a response (about:) are asked before they load. A new-window request
//    (below) is asked before anything loads.
//  - `every_frame`: every navigation of every frame, before it starts.
// The platform never opens a window for a page: a new-window request
// (`window.open`, a link with target=_blank) loads in the same web view,
// replacing the page, only when it is the user's own action (a click or key
// press the engine counts as a gesture; the engine's popup blocking stays
// on) in the page's own document, not inside a frame of it, and the
// callback allows its address; any other is dropped and the page stays.
// An HTTP sign-in request raises the engine's password dialog only for an
// origin whose root the callback allows (or for the engine's proxy); for
// any other origin it is cancelled, with one line on standard error naming
// the origin. Addresses of schemes the web
// engine cannot show (mailto:, tel:, other applications' schemes) are never
// handed to another application, a cancelled or failed load leaves the page
// as it was, built-in pages of the asset scheme load only as the page
// itself, never inside a frame of a page, and no response becomes a
// download.
//
// Thread safety: main thread only, apart from `label` and `webview_label`,
// which never change. A handle may be copied to and kept on another thread,
// but the engine's windows check that `native_ref`, `is_open` and `close`
// run on the main thread (platform/webview/main_thread.hpp): called anywhere
// else they are a fatal error, not a race with the window's destruction.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app/native_window.hpp"

namespace webshell::url {
class Url;
}

namespace webshell::app {

class App;

using NavigationCallback = std::function<bool(const url::Url& target)>;

// Which frames' navigations the navigation callback is asked about.
enum class NavigationFrames { MainFrame, EveryFrame };

// Where a window starts: a path of the application's built-in pages
// ("index.html"), or an absolute address.
struct WebviewUrl {
    enum class Kind { App, External };
    Kind kind = Kind::App;
    std::string value;
    static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
    static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

namespace detail {
class WindowBackend;

// What a window is built from: the settings of a `WindowBuilder`.
struct WindowSpec {
    std::string label;
    WebviewUrl url;
    NavigationCallback navigation;
    NavigationFrames frames = NavigationFrames::MainFrame;
    std::optional<std::string> title;
    int width = 800, height = 600;
};
}  // namespace detail

class Window {
  public:
    const std::string& label() const;
    // The web view's label: the window's own.
    const std::string& webview_label() const;
    // The GtkWindow*, or null once the window has closed.
    NativeWindowRef native_ref() const;
    bool is_open() const;
    // Closes the window; the application's event loop ends when the last one
    // has closed.
    void close();

    // The window's backend (platform/app/backend.hpp).
    detail::WindowBackend& backend() const { return *core_; }
    explicit Window(std::shared_ptr<detail::WindowBackend> backend) : core_(std::move(backend)) {}

  private:
    std::shared_ptr<detail::WindowBackend> core_;
};

class WindowBuilder {
  public:
    WindowBuilder(App& app, std::string label, WebviewUrl url);
    WindowBuilder& on_navigation(NavigationCallback callback);
    WindowBuilder& navigation_frames(NavigationFrames frames);
    WindowBuilder& title(std::string title);
    WindowBuilder& size(int width, int height);
    // The window, or an error: a label that is empty, holds characters other
    // than letters, digits, "-", "/", ":" and "_", or is already in use; an
    // address that does not parse; a call off the main thread.
    [[nodiscard]] std::expected<Window, std::string> build();

  private:
    App& app_;
    detail::WindowSpec spec_;
};

}  // namespace webshell::app

// Test harness for end-to-end tests on the real web engine.
//
// Thread safety: the main-loop and web-view helpers run on the main thread;
// `HttpServer` serves from a thread of its own and its members may be called
// from any thread.
#pragma once

#include <webkit/webkit.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app/context.hpp"

namespace webshell::test {

using namespace std::chrono_literals;

// ---- main loop ----------------------------------------------------------------

// Iterates the default main context until `done` gives true; false on
// timeout. Safe to call inside a main-loop callback (the setup step).
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s);
// Iterates the default main context for `duration`.
void run_for(std::chrono::milliseconds duration);

// ---- web views ----------------------------------------------------------------

// Evaluates `script` in the page's main frame and gives the result: a string
// as it is, anything else as JSON; the exception's message on failure.
[[nodiscard]] std::expected<std::string, std::string> eval_js(
    WebKitWebView* view, std::string_view script, std::chrono::milliseconds timeout = 60s);
// Runs `body` as the body of an async function in the page's main frame
// (it may `await`; its `return` value is the result, converted as above).
[[nodiscard]] std::expected<std::string, std::string> eval_async_js(
    WebKitWebView* view, std::string_view body, std::chrono::milliseconds timeout = 60s);
// Awaits `expr` (a promise, or any value) in the page's main frame:
// "ok:<JSON of the value>" or "err:<the rejection>" (a string rejection as it
// is, any other as "[<type>] <text>"); "script failed: <why>" when the
// script does not run, "timed out" when no answer comes within `timeout`.
[[nodiscard]] std::string settle(WebKitWebView* view, std::string_view expr,
                                 std::chrono::milliseconds timeout = 60s);
// Waits until `script` evaluates to `expected`; false on timeout.
bool wait_js(WebKitWebView* view, std::string_view script, std::string_view expected,
             std::chrono::milliseconds timeout = 60s);
// The page's DOM text (document.body.innerText), "" without a body.
std::string dom_text(WebKitWebView* view);
// Waits until the page at `href` (location.href) has finished loading.
bool wait_page(WebKitWebView* view, std::string_view href, std::chrono::milliseconds timeout = 60s);
// Saves a PNG of the visible web view as <artifacts>/<name>.png.
[[nodiscard]] std::expected<std::filesystem::path, std::string> save_snapshot(
    WebKitWebView* view, std::string_view name);
// A real click at (x, y) of `view`, a child of `window`: xdotool raises the
// window, moves the X pointer there and presses the first button, which the
// engine counts as a user gesture; it runs on a thread of its own while the
// main loop runs here. An empty string, or what failed. Real clicks go to
// whatever window is under the pointer: a test that makes them needs the
// display to itself.
[[nodiscard]] std::string real_click(GtkWindow* window, WebKitWebView* view, float x, float y);
// $ARTIFACTS_DIR, or a temporary directory when it is unset.
std::filesystem::path artifacts_dir();

// ---- private environment --------------------------------------------------------

// A private temporary HOME with XDG_DATA_HOME, XDG_CACHE_HOME and
// XDG_CONFIG_HOME inside it and a private session bus (dbus-daemon), all
// restored, stopped and removed on destruction.
class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path data_home() const { return root_ / "data"; }
    std::filesystem::path cache_home() const { return root_ / "cache"; }

  private:
    void start_bus();
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
    int bus_pid_ = -1;
};

// ---- assets ---------------------------------------------------------------------

// An in-memory page set for test applications.
class MapAssets : public app::Assets {
  public:
    MapAssets& page(std::string path, std::string text, std::vector<std::string> script_hashes = {},
                    std::vector<std::string> style_hashes = {});
    std::optional<std::vector<std::uint8_t>> get_page(std::string_view path) const override;
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> stored_pages()
        const override;
    std::vector<app::PolicyHash> hashes_for(std::string_view path) const override;

  private:
    struct Page {
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> script_hashes, style_hashes;
    };
    std::map<std::string, Page, std::less<>> pages_;
};

// "'sha256-<base64 of the SHA-256 digest of text>'"
std::string sha256_source(std::string_view text);

// ---- local HTTP server ----------------------------------------------------------

struct HttpRequest {
    std::string method;
    std::string target;                          // as sent, with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // How long the server waits before it answers (it serves nothing else
    // meanwhile).
    std::chrono::milliseconds delay{0};
};

// Which loopback address a test server listens on.
enum class Loopback { V4, V6 };

// A small HTTP/1.1 server on 127.0.0.1 (or [::1]) and a free port (or the given one),
// serving fixed routes (by path, query ignored) from its own thread; other
// paths get 404.
class HttpServer {
  public:
    explicit HttpServer(std::uint16_t port = 0, Loopback address = Loopback::V4);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(std::string path, HttpResponse response);
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (or "http://[::1]:<port><path>")
    std::string url(std::string_view path = "/") const;
    std::vector<HttpRequest> requests() const;
    // Whether any request so far asked for `target` (path and query as sent).
    bool requested(std::string_view target) const;

  private:
    void serve();
    void answer(int fd);
    int listen_fd_ = -1;
    Loopback address_ = Loopback::V4;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, HttpResponse> routes_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
std::uint16_t closed_port();

}  // namespace webshell::test

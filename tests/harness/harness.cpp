/*
 * Implements the harness's helpers on the default GLib main context: `run_until` pumps it, and
 * every web-view helper waits through it for an asynchronous engine answer. Script results and
 * snapshots come back in records shared through a GBox between the waiting caller and the
 * callback, so either side may finish first. `TempHome` records each environment variable it
 * overrides in `saved_`, both in its constructor and in `start_bus`, and its destructor puts them
 * back. `HttpServer` answers one connection at a time on its own thread; `route`, `requests` and
 * the thread's `answer` share `routes_` and `requests_` under `mutex_`, and a byte written to
 * `stop_pipe_` ends the thread.
 */
#include "tests/harness/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "platform/webview/callbacks.hpp"
#include "platform/webview/gref.hpp"
#include "tests/harness/x11_windows.hpp"

namespace webshell::test {

// ---- main loop ----------------------------------------------------------------

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The deadline is checked only after `done`, so a condition that already holds returns
        // true even with a zero timeout.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Never block for long: wake up at least every 10 ms to re-check.
        guint wake = g_timeout_add(
            10, [](gpointer) noexcept -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        // A blocking iteration returns only once some source has dispatched; the 10 ms timer
        // ensures one does, so `done` and the deadline are re-checked at least that often.
        g_main_context_iteration(nullptr, TRUE);
        // When another source woke the loop first, the timer is still pending and is removed here
        // so timers do not pile up; when the timer itself fired it already removed itself and the
        // lookup finds nothing.
        if (GSource* s = g_main_context_find_source_by_id(nullptr, wake)) g_source_destroy(s);
    }
    return true;
}

void run_for(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    // The condition is the deadline itself; the extra second keeps run_until's own timeout from
    // firing first. For example run_for(20ms) gives run_until a 1020 ms limit and returns after
    // about 20 ms.
    run_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + 1s);
}

// ---- web views ----------------------------------------------------------------

namespace {

using webview::adopt_ref;
using webview::GBox;
using webview::GRef;
using webview::GUniquePtr;

// A script's answer, shared by the caller that waits for it and the callback
// that brings it: whichever lets go last frees it, so an answer that comes
// after the caller has given up writes into a record that is still alive.
struct Pending {
    bool done = false;
    // Read only after `done` is set, so this default text never reaches a caller of run_script.
    std::expected<std::string, std::string> result = std::unexpected("not finished");
};
using SharedPending = std::shared_ptr<Pending>;

// A value as text: a string as it is, undefined as "undefined", anything
// else as JSON.
std::string text_of(JSCValue* value) {
    GUniquePtr<char> text;
    if (jsc_value_is_string(value)) {
        text.reset(jsc_value_to_string(value));
    } else if (jsc_value_is_undefined(value)) {
        return "undefined";
    } else {
        text.reset(jsc_value_to_json(value, 0));
    }
    // A null conversion result gives an empty string rather than a null pointer into std::string.
    return text ? std::string(text.get()) : std::string();
}

using Finish = JSCValue* (*)(WebKitWebView*, GAsyncResult*, GError**);

// One instantiation per finish function, so both kinds of script share this callback.
template <Finish finish>
void on_finished(GObject* source, GAsyncResult* res, gpointer data) noexcept {
    // The box owns one reference to the record; moving it out before destroying the box keeps the
    // record alive for the rest of this call even when the waiter has already returned.
    const SharedPending pending = std::move(GBox<SharedPending>::of(data));
    GBox<SharedPending>::destroy(data);
    GUniquePtr<GError> error;
    const GRef<JSCValue> value =
        adopt_ref(finish(WEBKIT_WEB_VIEW(source), res, webview::out(error)));
    if (value)
        pending->result = text_of(value.get());
    else
        pending->result = std::unexpected(error ? error->message : "evaluation failed");
    pending->done = true;
}

// Expression is evaluated as written; AsyncFunctionBody is run by the engine as the body of an
// async function, so `await` and `return` work in it.
enum class Script { Expression, AsyncFunctionBody };

// Runs `source` in the page's main frame and gives its value as text or the
// script's error; nullopt when no answer came within `timeout`, and the call
// is then cancelled.
std::optional<std::expected<std::string, std::string>> run_script(
    WebKitWebView* view, std::string_view source, Script kind, std::chrono::milliseconds timeout) {
    // An owned copy gives a NUL-terminated text for the engine call; its length is also passed
    // explicitly.
    const std::string text(source);
    const auto size = static_cast<gssize>(text.size());
    auto pending = std::make_shared<Pending>();
    const GRef<GCancellable> cancel = adopt_ref(g_cancellable_new());
    // The box is a second owner of `pending`, released only in on_finished.
    gpointer data = GBox<SharedPending>::make(pending);
    if (kind == Script::Expression)
        webkit_web_view_evaluate_javascript(
            view, text.c_str(), size, nullptr, nullptr, cancel.get(),
            on_finished<webkit_web_view_evaluate_javascript_finish>, data);
    else
        webkit_web_view_call_async_javascript_function(
            view, text.c_str(), size, nullptr, nullptr, nullptr, cancel.get(),
            on_finished<webkit_web_view_call_async_javascript_function_finish>, data);
    // After a timeout the call is cancelled; when its callback still arrives, it writes into the
    // record the box kept alive, not into this frame.
    if (!run_until([&] { return pending->done; }, timeout)) {
        g_cancellable_cancel(cancel.get());
        return std::nullopt;
    }
    return std::move(pending->result);
}

}  // namespace

std::expected<std::string, std::string> eval_async_js(WebKitWebView* view, std::string_view body,
                                                      std::chrono::milliseconds timeout) {
    auto result = run_script(view, body, Script::AsyncFunctionBody, timeout);
    // The run_script timeout becomes an error with the text "timed out".
    if (!result) return std::unexpected("timed out");
    return std::move(*result);
}

std::expected<std::string, std::string> eval_js(WebKitWebView* view, std::string_view script,
                                                std::chrono::milliseconds timeout) {
    auto result = run_script(view, script, Script::Expression, timeout);
    if (!result) return std::unexpected("timed out");
    return std::move(*result);
}

std::string settle(WebKitWebView* view, std::string_view expr, std::chrono::milliseconds timeout) {
    // The expression is awaited inside try/catch, so both a value and a rejection come back as one
    // tagged string. For example, Promise.resolve(3) gives "ok:3", a rejection with "no" gives
    // "err:no", and one with new Error("x") gives "err:[object] Error: x".
    std::string body = "try { const v = await (";
    body += expr;
    body +=
        "); return 'ok:' + JSON.stringify(v); } catch (e) { return 'err:' + (typeof e === "
        "'string' ? e : '[' + typeof e + '] ' + String(e)); }";
    auto result = run_script(view, body, Script::AsyncFunctionBody, timeout);
    if (!result) return "timed out";
    // Failures the try cannot catch, such as a syntax error in `expr`, arrive as the engine's own
    // error.
    if (!*result) return "script failed: " + result->error();
    // The string already starts with "ok:" or "err:"; a value of undefined gives "ok:undefined",
    // because JSON.stringify returns undefined for it.
    return std::move(**result);
}

bool wait_js(WebKitWebView* view, std::string_view script, std::string_view expected,
             std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = eval_js(view, script, timeout);
        // An evaluation error counts as a mismatch, and polling goes on every 20 ms until the
        // deadline.
        if (r && *r == expected) return true;
        run_for(20ms);
    }
    return false;
}

std::string dom_text(WebKitWebView* view) {
    auto r = eval_js(view, "document.body ? document.body.innerText : ''");
    // An evaluation error also gives "", the same as a page without a body.
    return r ? *r : std::string();
}

bool wait_page(WebKitWebView* view, std::string_view href, std::chrono::milliseconds timeout) {
    std::string script = "location.href + ' ' + document.readyState";
    return wait_js(view, script, std::string(href) + " complete", timeout);
}

std::string real_click(GtkWindow* window, WebKitWebView* view, float x, float y) {
    graphene_point_t in{x, y}, at{};
    // Converts the point from view coordinates to window coordinates; it fails when the view is
    // not a descendant of the window.
    if (!gtk_widget_compute_point(GTK_WIDGET(view), GTK_WIDGET(window), &in, &at))
        return "the view is not inside the window";
    double dx = 0, dy = 0;
    // Adds the offset of the window's content within its surface, so the pointer position is
    // relative to the X window.
    gtk_native_get_surface_transform(GTK_NATIVE(window), &dx, &dy);
    const std::string id = std::to_string(x11_window_id(window));
    const std::string command = "xdotool windowraise " + id + " mousemove --window " + id + " " +
                                std::to_string(static_cast<int>(at.x + dx)) + " " +
                                std::to_string(static_cast<int>(at.y + dy)) + " click 1";
    // The main loop polls the flag while the thread runs the command.
    std::atomic<bool> done{false};
    int status = -1;
    // std::system blocks; running it on a thread keeps the main loop dispatching here, so the
    // engine can handle the click while xdotool waits.
    std::thread run([&] {
        status = std::system(command.c_str());
        done.store(true);
    });
    const bool ended = run_until([&] { return done.load(); }, 60s);
    // Joined even after a timeout, since the thread refers to `status`, `done` and `command` in
    // this frame; join then waits until the command returns.
    run.join();
    if (!ended) return "timed out: " + command;
    // `status` is std::system's raw wait status, so an exit code of 1 is shown as 256.
    if (status != 0) return "failed (" + std::to_string(status) + "): " + command;
    return {};
}

std::filesystem::path artifacts_dir() {
    const char* dir = std::getenv("ARTIFACTS_DIR");
    std::filesystem::path path =
        dir && *dir ? std::filesystem::path(dir)
                    : std::filesystem::temp_directory_path() / "webshell-artifacts";
    // Creates the directory on each call; the throwing overload reports a failure as an exception.
    std::filesystem::create_directories(path);
    return path;
}

std::expected<std::filesystem::path, std::string> save_snapshot(WebKitWebView* view,
                                                                std::string_view name) {
    // Shared with the callback, as a script's answer is: a snapshot that comes
    // after the wait gave up finds its record alive.
    struct Shot {
        bool done = false;
        GRef<GdkTexture> texture;
        std::string error;
    };
    using SharedShot = std::shared_ptr<Shot>;
    auto shot = std::make_shared<Shot>();
    const GRef<GCancellable> cancel = adopt_ref(g_cancellable_new());
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) noexcept {
            // Same ownership handoff as in on_finished: the box's reference moves into `s` before
            // the box is freed.
            const SharedShot s = std::move(GBox<SharedShot>::of(data));
            GBox<SharedShot>::destroy(data);
            GUniquePtr<GError> error;
            s->texture = adopt_ref(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res,
                                                                       webview::out(error)));
            if (error) s->error = error->message;
            s->done = true;
        },
        GBox<SharedShot>::make(shot));
    if (!run_until([&] { return shot->done; }, 60s)) {
        g_cancellable_cancel(cancel.get());
        return std::unexpected("snapshot timed out");
    }
    // A null texture carries the engine's error message, which may be empty.
    if (!shot->texture) return std::unexpected("no snapshot: " + shot->error);
    // The name is used as a file name: "home" becomes <artifacts>/home.png.
    std::filesystem::path file = artifacts_dir() / (std::string(name) + ".png");
    if (!gdk_texture_save_to_png(shot->texture.get(), file.c_str()))
        return std::unexpected("unable to write " + file.string());
    return file;
}

// ---- private environment --------------------------------------------------------

TempHome::TempHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "webshell-home-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* dir : {"data", "cache", "config"})
        std::filesystem::create_directories(root_ / dir);
    // Records the previous value, or its absence, before overwriting it, so the destructor can
    // restore it or unset it.
    auto set = [&](const char* name, const std::filesystem::path& value) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(name, value.c_str(), 1);
    };
    set("HOME", root_);
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CACHE_HOME", root_ / "cache");
    set("XDG_CONFIG_HOME", root_ / "config");
    // The accessibility bus is shared by every test on the display and
    // would keep its socket in the first test's (removed) directories: the
    // web engine finds it through the display, whatever the settings below
    // say, and its sandbox then fails to bind the vanished socket. Without a
    // runtime directory the socket goes to the cache directory, so give the
    // tests one that outlives each of them.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        // Named after the user id, so every test of one user shares this directory, and it is not
        // removed with the temporary home.
        const auto runtime = std::filesystem::temp_directory_path() /
                             ("webshell-runtime-" + std::to_string(::getuid()));
        std::filesystem::create_directories(runtime);
        // owner_all leaves only the owner's read, write and search bits (0700).
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        set("XDG_RUNTIME_DIR", runtime);
    }
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Runs last, so the daemon forked through popen inherits the private HOME, XDG directories and
    // runtime directory set above.
    start_bus();
}

// A session bus of this test's own: the engine's sandbox proxies the session
// and accessibility buses, and a bus shared by the tests on one display
// would carry the environment (and removed directories) of whichever test
// started it.
void TempHome::start_bus() {
    // With --fork the daemon detaches, so the shell that popen started exits; the address is
    // printed first, then the pid, one per line on standard output.
    std::string command = "dbus-daemon --session --fork --print-address=1 --print-pid=1";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("unable to start dbus-daemon");
    char address[1024] = {}, pid[64] = {};
    bool read = std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
    ::pclose(out);
    if (!read) throw std::runtime_error("dbus-daemon printed no address");
    std::string addr(address);
    while (!addr.empty() && (addr.back() == '\n' || addr.back() == '\r')) addr.pop_back();
    // std::atoi gives 0 for unreadable text, and the destructor signals only a pid above zero.
    bus_pid_ = std::atoi(pid);
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    saved_["DBUS_SESSION_BUS_ADDRESS"] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
}

TempHome::~TempHome() {
    // The daemon is a detached child of the popen shell, so this process only signals it and does
    // not reap it.
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    // Errors are collected in `ec` and ignored, so a failed removal never throws from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

// ---- assets ---------------------------------------------------------------------

MapAssets& MapAssets::page(std::string path, std::string text,
                           std::vector<std::string> script_hashes,
                           std::vector<std::string> style_hashes) {
    // Adding a path that already exists replaces its page and hashes.
    pages_[std::move(path)] = Page{std::vector<std::uint8_t>(text.begin(), text.end()),
                                   std::move(script_hashes), std::move(style_hashes)};
    return *this;
}

std::optional<std::vector<std::uint8_t>> MapAssets::get_page(std::string_view path) const {
    auto it = pages_.find(path);
    if (it == pages_.end()) return std::nullopt;
    // Returns a copy of the stored bytes.
    return it->second.bytes;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> MapAssets::stored_pages()
    const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    // The views and spans point into `pages_` and stay valid only until the page set changes.
    for (const auto& [path, page] : pages_) out.emplace_back(path, page.bytes);
    return out;
}

std::vector<app::PolicyHash> MapAssets::hashes_for(std::string_view path) const {
    std::vector<app::PolicyHash> out;
    auto it = pages_.find(path);
    if (it == pages_.end()) return out;
    // Script hashes come first, then style hashes, each list in the order it was given.
    for (const auto& h : it->second.script_hashes) out.push_back({app::HashKind::Script, h});
    for (const auto& h : it->second.style_hashes) out.push_back({app::HashKind::Style, h});
    return out;
}

std::string sha256_source(std::string_view text) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(text.data()),
                      static_cast<gssize>(text.size()));
    // A SHA-256 digest is 32 bytes, so `length` stays 32 and the base64 text has 44 characters.
    guint8 digest[32];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    char* b64 = g_base64_encode(digest, length);
    // The digest is wrapped in single quotes with the sha256- prefix, the form of a hash source in
    // a content security policy.
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

// ---- local HTTP server ----------------------------------------------------------

HttpServer::HttpServer(std::uint16_t port, Loopback address) : address_(address) {
    const bool v6 = address == Loopback::V6;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t len;
    if (v6) {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_addr = in6addr_loopback;
        addr->sin6_port = htons(port);
        len = sizeof *addr;
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr->sin_port = htons(port);
        len = sizeof *addr;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(listen_fd_, addr, len) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    ::getsockname(listen_fd_, addr, &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    // The pipe is created before the thread starts, because serve() polls its read end.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Started last, so that every field serve() reads is already set.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    char byte = 1;
    (void)!::write(stop_pipe_[1], &byte, 1);
    // Joined before the descriptors are closed, so the thread never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void HttpServer::route(std::string path, HttpResponse response) {
    std::lock_guard lock(mutex_);
    // A later route for the same path replaces the earlier one.
    routes_[std::move(path)] = std::move(response);
}

std::string HttpServer::url(std::string_view path) const {
    return std::string(address_ == Loopback::V6 ? "http://[::1]:" : "http://127.0.0.1:") +
           std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, since the server thread keeps appending.
    return requests_;
}

bool HttpServer::requested(std::string_view target) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(requests_, [&](const HttpRequest& r) { return r.target == target; });
}

void HttpServer::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // The poll waits indefinitely; only a connection or the stop byte wakes it, and an
        // interrupting signal just restarts it.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop byte is checked first, so connections still waiting in the backlog are never
        // answered.
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Connections are answered one at a time, so a slow or delayed answer holds back
                // every later one.
                answer(fd);
                ::close(fd);
            }
        }
    }
}

void HttpServer::answer(int fd) {
    std::string data;
    char buf[8192];
    std::size_t header_end = std::string::npos;
    auto read_more = [&]() {
        pollfd p{fd, POLLIN, 0};
        // Each read waits at most 5 s; silence, a closed connection or an error drops the request
        // without a reply.
        if (::poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos)
        if (!read_more()) return;
    HttpRequest req;
    std::string head = data.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // The request line needs two separate spaces: "GET /a?b HTTP/1.1" gives method "GET" and
    // target "/a?b".
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string h = head.substr(pos, end - pos);
        if (auto colon = h.find(':'); colon != std::string::npos) {
            std::string name = h.substr(0, colon);
            // Header names are lower-cased, and a repeated header keeps only its last value.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers[name] = value;
        }
        pos = end + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
        length = std::stoul(it->second);
    // The left side is the number of body bytes read so far; with header_end 40, 60 bytes read and
    // length 30, 16 < 30, so another read follows.
    while (data.size() - header_end - 4 < length)
        if (!read_more()) break;
    // If reading stopped early the body is cut short; bytes beyond the content length are ignored.
    req.body = data.substr(header_end + 4, length);

    // The route is looked up by path alone: "/a?b" is served by the route for "/a".
    std::string path = req.target.substr(0, req.target.find('?'));
    HttpResponse resp{404, "text/plain", "not found", {}};
    {
        std::lock_guard lock(mutex_);
        // Every parsed request is recorded, including those that get the 404, and before any
        // delay.
        requests_.push_back(req);
        if (auto it = routes_.find(path); it != routes_.end()) resp = it->second;
    }
    if (resp.delay.count() > 0) {
        // Woken early by the server's stop.
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        (void)::poll(&stop, 1, static_cast<int>(resp.delay.count()));
    }
    // The reason phrase is "X" for every status; the length always comes from the body.
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) +
                      " X\r\nContent-Type: " + resp.content_type +
                      "\r\nContent-Length: " + std::to_string(resp.body.size()) +
                      "\r\nConnection: close\r\nCache-Control: no-store\r\n";
    // Route headers are appended after the fixed ones.
    for (const auto& [name, value] : resp.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + resp.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL makes a peer that has closed the connection produce an error here rather
        // than SIGPIPE.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // Binding port 0 lets the kernel pick a free port; once the socket is closed nothing listens
    // on it.
    return ntohs(addr.sin_port);
}

}  // namespace webshell::test

// Building and running an application on GTK 4 and WebKitGTK.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/app/asset_origin.hpp"
#include "platform/app/asset_serving.hpp"
#include "platform/app/data_dir.hpp"
#include "platform/app/window.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"
#include "platform/webview/callbacks.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/icon.hpp"
#include "platform/webview/options.hpp"
#include "platform/webview/single_instance.hpp"

namespace webshell::app {

// ---- AppCore ------------------------------------------------------------------

namespace detail {

void AppCore::quit() noexcept {
    if (!loop) return;
    if (gtk_app)
        g_application_quit(G_APPLICATION(gtk_app));
    else
        g_main_loop_quit(loop.get());
}

void AppCore::fail(std::exception_ptr error) noexcept {
    if (!failure) failure = error;
    quit();
}

void AppCore::window_closed(WindowCore* window) noexcept {
    std::erase_if(windows, [&](const std::shared_ptr<WindowCore>& w) { return w.get() == window; });
    if (windows.empty() && started) quit();
}

std::vector<std::shared_ptr<WindowBackend>> AppCore::open_windows() const {
    webview::require_main_thread("App::window_labels");
    return {windows.begin(), windows.end()};
}

std::shared_ptr<WindowBackend> AppCore::find_window(std::string_view label) const {
    webview::require_main_thread("App::window");
    for (const auto& w : windows)
        if (w->label == label) return w;
    return nullptr;
}

}  // namespace detail

// ---- Builder::run -------------------------------------------------------------

namespace {

// Creates `dir` and its parents, and makes the directory itself private
// (0700) at every start, whatever mode it was left with: another local user
// must not reach what it holds (the instance socket, the website data). The
// checks and the mode change work on the opened directory, not on its name,
// and the name is not followed if it is a symbolic link, so nothing can be
// swapped in between. A directory that another user owns is refused: its
// owner could change it back at any time.
[[nodiscard]] std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir,
                                                                std::string_view what) {
    // "application data directory /home/a/.local/share/<id>"
    const std::string name = "application " + std::string(what) + " directory " + dir.string();
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec)
        return std::unexpected("unable to create the application " + std::string(what) +
                               " directory " + dir.parent_path().string() + ": " +
                               rt::os_error_text(ec.value()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("unable to create the " + name + ": " + rt::last_os_error_text());
    auto another_user = [&](uid_t owner) {
        return std::unexpected("the " + name + " belongs to another user (uid " +
                               std::to_string(owner) + "), not to this one (uid " +
                               std::to_string(::geteuid()) + ")");
    };
    // The owner first, from the name: another user's private directory (0700)
    // cannot be opened by this one, and that is what the start must say, not
    // that the open was refused.
    if (struct stat named{};
        ::lstat(dir.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && named.st_uid != ::geteuid())
        return another_user(named.st_uid);
    auto opened = rt::open_file(dir.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected("the " + name +
                                   " is a symbolic link, not a directory of its own");
        if (opened.error().code == ENOTDIR)
            return std::unexpected("the " + name + " is not a directory");
        return std::unexpected("unable to open the " + name + ": " + opened.error().text());
    }
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0)
        return std::unexpected("unable to read the " + name + ": " + rt::last_os_error_text());
    if (st.st_uid != ::geteuid()) return another_user(st.st_uid);  // swapped in since
    if ((st.st_mode & 07777) != 0700)
        if (auto set = rt::chmod_fd(*opened, 0700); !set)
            return std::unexpected("unable to make the " + name +
                                   " private: " + set.error().text());
    return {};
}

void finish_with_error(WebKitURISchemeRequest* request, GQuark domain, int code,
                       const std::string& message) {
    webview::GUniquePtr<GError> error(g_error_new_literal(domain, code, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The asset scheme: built-in pages with their completed policy.
void serve_asset_request(detail::AppCore& core, WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::expected<ServedAsset, std::string> served =
        serve_asset(*core.context.assets, core.context.config.app.security, path ? path : "");
    if (!served) {
        finish_with_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error());
        return;
    }
    webview::GRef<GBytes> bytes = webview::bytes_taking(std::move(served->body));
    auto stream = webview::adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = webview::adopt_ref(webkit_uri_scheme_response_new(
        stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
    std::string mime = served->content_type.substr(0, served->content_type.find(';'));
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->csp)
        soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void add_page_scripts(webview::Engine& engine, const Context& context) {
    const AppConfig& app = context.config.app;
    if (app.security.freeze_prototype) engine.add_user_script("Object.freeze(Object.prototype);");
    // The platform has no global API object of its own; module scripts that
    // publish one are added only when the configuration asks for it.
    if (app.with_global_api && context.global_api_scripts)
        for (const std::string& script : *context.global_api_scripts)
            engine.add_user_script(script);
}

[[nodiscard]] std::expected<std::unique_ptr<webview::Engine>, std::string> create_engine(
    const std::shared_ptr<detail::AppCore>& core) {
    std::filesystem::path website_data = core->data_dir / "website-data";
    std::filesystem::path website_cache = core->cache_dir / "website-data";
    if (auto made = make_private_dir(website_data, "website data"); !made)
        return std::unexpected(made.error());
    if (auto made = make_private_dir(website_cache, "website cache"); !made)
        return std::unexpected(made.error());
    auto session =
        webview::adopt_ref(webkit_network_session_new(website_data.c_str(), website_cache.c_str()));
    auto context = webview::adopt_ref(webkit_web_context_new());
    auto engine = std::make_unique<webview::Engine>(core, std::move(context), std::move(session));
    std::weak_ptr<detail::AppCore> weak = core;
    engine->register_scheme(std::string(kAssetScheme),
                            [weak](WebKitURISchemeRequest* request) {
                                if (auto c = weak.lock()) serve_asset_request(*c, request);
                            },
                            {.secure = true, .cors_enabled = false});
    add_page_scripts(*engine, core->context);
    engine->install_facilities();
    return engine;
}

gboolean start_application(gpointer data) noexcept {
    auto* core = static_cast<detail::AppCore*>(data);
    detail::guarded(core, [&] {
        App app(core->shared_from_this());
        core->context.assets->setup();
        for (const WindowConfig& w : core->context.config.app.windows) {
            auto built = WindowBuilder(app, w.label, WebviewUrl::app(w.url)).build();
            if (!built)
                rt::fatal("unable to open the configured window \"" + w.label +
                          "\": " + built.error());
        }
        if (core->setup) {
            SetupStep step = std::move(core->setup);
            if (auto done = step(app); !done)
                rt::fatal("the application's setup step failed: " + done.error());
        }
        core->started = true;
        // Every window opened so far has already closed again.
        if (core->windows.empty() && core->ever_opened) core->quit();
    });
    return G_SOURCE_REMOVE;
}

// Brings the application's first open window to the front: a later start
// of the same application asked for it.
void present_first_window(detail::AppCore& core) {
    for (const auto& w : core.windows)
        if (w->window) {
            gtk_window_present(w->window);
            return;
        }
}

void on_activate(GApplication*, gpointer data) noexcept {
    present_first_window(*static_cast<detail::AppCore*>(data));
}

// SIGTERM (what a desktop session sends at log-out) and SIGINT end the run
// as closing the last window does: the loop ends, the windows close, the
// engine and the instance lock go, and `run` returns. GLib delivers the
// signals on the main loop, so the handler may do anything a callback may.
class StopSignals {
  public:
    explicit StopSignals(detail::AppCore& core) {
        for (int signal : {SIGTERM, SIGINT})
            sources_.push_back(g_unix_signal_add(signal, on_stop, &core));
    }
    // The signals' default action comes back with the last source.
    ~StopSignals() {
        for (guint id : sources_) g_source_remove(id);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    static gboolean on_stop(gpointer data) noexcept {
        static_cast<detail::AppCore*>(data)->quit();
        return G_SOURCE_CONTINUE;
    }
    std::vector<guint> sources_;
};

}  // namespace

std::expected<RunEnd, std::string> Builder::run(Context context) && {
    auto fail = [](std::string why) -> std::expected<RunEnd, std::string> {
        return std::unexpected("unable to build the application: " + why);
    };
    if (!context.assets) return fail("the context has no assets");
    if (webview::read_command_line(context) == webview::CommandLine::Answered)
        return RunEnd::Answered;
    const bool unique = context.config.app.enable_gtk_app_id;
    // The X11 window class comes from the program name when the display is
    // opened: with an id, it is the id, as the desktop entry expects.
    if (unique) g_set_prgname(context.config.identifier.c_str());

    auto core = std::make_shared<detail::AppCore>();
    const std::string identifier = context.config.identifier;
    auto data = app::data_dir(identifier);
    if (!data) return fail(data.error());
    auto cache = app::cache_dir(identifier);
    if (!cache) return fail(cache.error());
    if (auto made = make_private_dir(*data, "data"); !made) return fail(made.error());
    if (auto made = make_private_dir(*cache, "cache"); !made) return fail(made.error());

    // One instance per data directory, decided by the directory's lock before
    // anything (the display, the session bus, website data, the setup step)
    // is touched: a later start hands over to the running instance and ends
    // also where it has no display of its own (over ssh, from a service).
    std::unique_ptr<webview::InstanceLock> instance;
    if (unique) {
        if (!g_application_id_is_valid(identifier.c_str()))
            return fail("the identifier \"" + identifier + "\" is not a valid application id");
        auto lock = webview::InstanceLock::acquire(
            *data,
            [weak = std::weak_ptr(core)] {
                if (auto c = weak.lock()) present_first_window(*c);
            },
            std::move(instance_note_));
        if (!lock) return fail(lock.error());
        if (!*lock) {
            const std::optional<std::string> note = webview::ask_instance_to_present(*data);
            if (on_other_instance_) on_other_instance_(note.value_or(""));
            return RunEnd::OtherInstance;
        }
        instance = std::move(*lock);
    }
    if (!gtk_init_check()) return fail("GTK could not be initialised (no display)");

    webview::GRef<GtkApplication> gtk_app;  // leaves the session bus when it goes
    if (unique) {
        // The first instance in a session owns the id on the bus (the
        // desktop's name for the application); one for another data
        // directory, started while that one runs, runs beside it without.
        for (const GApplicationFlags flags :
             {G_APPLICATION_DEFAULT_FLAGS, G_APPLICATION_NON_UNIQUE}) {
            gtk_app = webview::adopt_ref(gtk_application_new(identifier.c_str(), flags));
            webview::GUniquePtr<GError> error;
            // Without a session bus this still succeeds, as a primary instance.
            if (!g_application_register(G_APPLICATION(gtk_app.get()), nullptr, webview::out(error)))
                return fail("unable to register the application \"" + identifier +
                            "\": " + error->message);
            if (!g_application_get_is_remote(G_APPLICATION(gtk_app.get()))) break;
        }
        g_signal_connect(gtk_app.get(), "activate", G_CALLBACK(on_activate), core.get());
        core->gtk_app = gtk_app.get();
    }
    core->data_dir = *data;
    core->cache_dir = *cache;
    core->context = std::move(context);
    core->state = std::move(state_);
    core->handler = std::move(handler_);
    core->setup = std::move(setup_);

    auto engine = create_engine(core);
    if (!engine) return fail(engine.error());
    core->engine = std::move(*engine);
    webview::install_default_icon(*core);

    core->loop = webview::adopt_ref(g_main_loop_new(nullptr, FALSE));
    g_idle_add_full(G_PRIORITY_DEFAULT, start_application, core.get(), nullptr);
    // Held until `run` returns: a signal while the run winds down changes
    // nothing.
    StopSignals stop_signals(*core);
    if (core->gtk_app) {
        // Held for the whole run: the loop ends on the same conditions as
        // without an application id (last window closed, a failure).
        g_application_hold(G_APPLICATION(core->gtk_app));
        g_application_run(G_APPLICATION(core->gtk_app), 0, nullptr);
        g_application_release(G_APPLICATION(core->gtk_app));
    } else {
        g_main_loop_run(core->loop.get());
    }

    // Windows still open after a failure close with the application.
    std::vector<std::shared_ptr<detail::WindowCore>> open = core->windows;
    for (const auto& w : open)
        if (w->window) gtk_window_destroy(w->window);
    core->windows.clear();
    // Let pending work of the closed views run before the engine goes.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    core->engine->shut_down();
    core->loop.reset();
    core->gtk_app = nullptr;
    if (core->failure) std::rethrow_exception(core->failure);
    return RunEnd::Closed;
}

}  // namespace webshell::app

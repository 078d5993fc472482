/*
 * Holds one application's web engine state: its WebKit context and network session, the names of
 * its custom schemes, the user scripts that are replayed into each new content manager, and a map
 * from each web view to its window and webview labels. Every engine adds itself to a process-wide
 * locked list when constructed and removes itself when destroyed, so `lookup_any` can search all
 * applications. Scheme requests reach their handler through a boxed slot that the context owns.
 * The file also holds the main-thread helpers and the log-line cleaning of addresses.
 */
#include "platform/webview/engine.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "platform/runtime/fatal.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/webview/callbacks.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/downloads.hpp"
#include "platform/webview/ipc_transport.hpp"

namespace webshell::webview {

// `WebKitUserScript` is not a GObject, so `GRef` needs its own ref and unref calls here.
template <>
struct GRefTraits<WebKitUserScript> {
    static WebKitUserScript* ref(WebKitUserScript* p) noexcept { return webkit_user_script_ref(p); }
    static void unref(WebKitUserScript* p) noexcept { webkit_user_script_unref(p); }
};

namespace {

// Every engine alive in the process, for `lookup_any`.
struct Engines {
    rt::Mutex mutex;
    // Borrowed pointers: each engine pushes itself in its constructor and erases itself in its
    // destructor.
    std::vector<Engine*> list GUARDED_BY(mutex);
};
// A function-local static is built on first use, so engines constructed during static
// initialisation still find it.
Engines& engines() {
    static Engines all;
    return all;
}

struct SchemeSlot {
    Engine::SchemeHandler handler;
    // Weak, so a slot that the context keeps does not hold the application alive; the handler runs
    // even if the lock yields null.
    std::weak_ptr<app::detail::AppCore> app;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    SchemeSlot* slot = &GBox<SchemeSlot>::of(data);
    std::shared_ptr<app::detail::AppCore> core = slot->app.lock();
    bool finished = false;
    app::detail::guarded(core.get(), [&] {
        slot->handler(request);
        finished = true;
    });
    // `finished` stays false when the lambda does not reach its end, and the request is then ended
    // here with a generic error.
    if (!finished) {
        GUniquePtr<GError> error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request handler failed"));
        webkit_uri_scheme_request_finish_error(request, error.get());
    }
}

std::atomic<std::thread::id>& main_thread_id() {
    // Atomic because `on_main_thread` reads it from any thread; the default id equals no running
    // thread until an engine stores one.
    static std::atomic<std::thread::id> id{};
    return id;
}

}  // namespace

Engine::Engine(std::weak_ptr<app::detail::AppCore> app, GRef<WebKitWebContext> context,
               GRef<WebKitNetworkSession> session)
    : app_(std::move(app)), context_(std::move(context)), session_(std::move(session)) {
    // Each new engine overwrites it, so the main thread is the thread that constructed the latest
    // engine.
    main_thread_id().store(std::this_thread::get_id());
    Engines& all = engines();
    rt::MutexLock lock(all.mutex);
    all.list.push_back(this);
}

Engine::~Engine() {
    shut_down();
    Engines& all = engines();
    rt::MutexLock lock(all.mutex);
    std::erase(all.list, this);
}

void Engine::shut_down() {
    // Once these are cleared, `lookup` returns nullopt and `add_user_script` reaches no manager.
    managers_.clear();
    views_.clear();
    session_.reset();
    context_.reset();
}

Engine& Engine::of(const app::App& app) {
    return *app::detail::engine_core(app).engine;
}

void Engine::install_facilities() {
    // Facilities present in every application install themselves here.
    install_ipc(*this);
    std::string product;
    if (auto core = app_.lock()) product = core->context.config.product_name;
    // The prefix is "Name: " for a product named "Name", or empty when the name is empty or the
    // application is gone.
    install_download_refusal(*this, product.empty() ? std::string() : product + ": ");
}

void Engine::register_scheme(const std::string& scheme, SchemeHandler handler,
                             SchemeOptions options) {
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), on_scheme_request,
                                           GBox<SchemeSlot>::make(std::move(handler), app_),
                                           GBox<SchemeSlot>::destroy);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    if (options.secure)
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    if (options.cors_enabled)
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // `is_registered_scheme` searches only this list and does not ask the context.
    schemes_.push_back(scheme);
}

bool Engine::is_registered_scheme(std::string_view scheme) const {
    return std::ranges::find(schemes_, scheme) != schemes_.end();
}

void Engine::add_user_script(std::string source, WebKitUserScriptInjectionTime time,
                             WebKitUserContentInjectedFrames frames) {
    // Each manager gets its own script object, and the source is kept for managers made later;
    // with no views, only the record is kept.
    for (const GRef<WebKitUserContentManager>& m : managers_) {
        GRef<WebKitUserScript> script =
            adopt_ref(webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr));
        webkit_user_content_manager_add_script(m.get(), script.get());
    }
    scripts_.push_back({std::move(source), time, frames});
}

WebKitUserContentManager* Engine::new_content_manager() {
    GRef<WebKitUserContentManager> m = adopt_ref(webkit_user_content_manager_new());
    for (const Script& s : scripts_) {
        GRef<WebKitUserScript> script =
            adopt_ref(webkit_user_script_new(s.source.c_str(), s.frames, s.time, nullptr, nullptr));
        webkit_user_content_manager_add_script(m.get(), script.get());
    }
    managers_.push_back(std::move(m));  // the engine keeps one reference while the view lives
    return managers_.back().get();
}

void Engine::register_view(WebKitWebView* view, std::string window_label,
                           std::string webview_label) {
    // Registering the same view again replaces its labels.
    views_[view] = {std::move(window_label), std::move(webview_label)};
}

void Engine::unregister_view(WebKitWebView* view) {
    views_.erase(view);
    WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(view);
    // The manager is matched by pointer, so a view whose manager this engine did not make leaves
    // `managers_` untouched.
    if (auto it = std::ranges::find(managers_, m, &GRef<WebKitUserContentManager>::get);
        it != managers_.end())
        managers_.erase(it);
}

std::optional<ViewInfo> Engine::lookup(WebKitWebView* view) const {
    auto it = views_.find(view);
    if (it == views_.end()) return std::nullopt;
    std::shared_ptr<app::detail::AppCore> core = app_.lock();
    // A view that is still registered gives nullopt once its application is gone.
    if (!core) return std::nullopt;
    return ViewInfo{app::App(core), it->second.window_label, it->second.webview_label};
}

std::optional<ViewInfo> Engine::lookup_any(WebKitWebView* view) {
    Engines& all = engines();
    // The lock is held across every `lookup`, and the first engine that knows the view answers.
    rt::MutexLock lock(all.mutex);
    for (Engine* e : all.list)
        if (auto info = e->lookup(view)) return info;
    return std::nullopt;
}

WebKitWebView* Engine::web_view(const app::Window& window) {
    require_main_thread("Engine::web_view");
    return app::detail::engine_window(window).view.get();
}

void run_on_main(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return;
    }
    // Not g_main_context_invoke: while no loop runs, that would run `work`
    // here, on a thread that may not touch the toolkit.
    post_idle([work = std::move(work)]() noexcept { work(); });
}

bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id().load();
}

MainThread main_thread;

void require_main_thread(const char* what, std::source_location loc) {
    // Before any engine is constructed this is false on every thread, so the call is fatal.
    if (on_main_thread()) [[likely]]
        return;
    rt::fatal(std::string(what) + " runs on the main thread only; it was called on the thread \"" +
                  rt::current_thread_name() + "\"",
              loc);
}

void append_loggable(std::string& line, std::string_view address) {
    // A 305-character address is logged as its first 300 characters followed by "..."; a tab
    // (0x09) or DEL becomes '?'. The unsigned cast keeps bytes of 0x80 and above, as in UTF-8, as
    // they are.
    constexpr std::size_t kMaxLogged = 300;
    for (char c : address.substr(0, kMaxLogged))
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (address.size() > kMaxLogged) line += "...";
}

}  // namespace webshell::webview

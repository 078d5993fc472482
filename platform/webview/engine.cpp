#include "platform/webview/engine.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/runtime/mutex.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/downloads.hpp"
#include "platform/webview/ipc_transport.hpp"

namespace webshell::webview {
namespace {

// Every engine alive in the process, for `lookup_any`.
struct Engines {
    rt::Mutex mutex;
    std::vector<Engine*> list GUARDED_BY(mutex);
};
Engines& engines() {
    static Engines all;
    return all;
}

struct SchemeSlot {
    Engine::SchemeHandler handler;
    std::weak_ptr<app::detail::AppCore> app;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* slot = static_cast<SchemeSlot*>(data);
    std::shared_ptr<app::detail::AppCore> core = slot->app.lock();
    bool finished = false;
    app::detail::guarded(core.get(), [&] {
        slot->handler(request);
        finished = true;
    });
    if (!finished) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the request handler failed");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void free_slot(gpointer data) noexcept {
    delete static_cast<SchemeSlot*>(data);
}

std::atomic<std::thread::id>& main_thread_id() {
    static std::atomic<std::thread::id> id{};
    return id;
}

}  // namespace

Engine::Engine(std::weak_ptr<app::detail::AppCore> app, WebKitWebContext* context,
               WebKitNetworkSession* session)
    : app_(std::move(app)), context_(context), session_(session) {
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
    for (WebKitUserContentManager* m : managers_) g_object_unref(m);
    managers_.clear();
    views_.clear();
    if (session_) g_clear_object(&session_);
    if (context_) g_clear_object(&context_);
}

Engine& Engine::of(const app::App& app) {
    return *app::detail::engine_core(app).engine;
}

void Engine::install_facilities() {
    // Facilities present in every application install themselves here.
    install_ipc(*this);
    std::string product;
    if (auto core = app_.lock()) product = core->context.config.product_name;
    install_download_refusal(*this, product.empty() ? std::string() : product + ": ");
}

void Engine::register_scheme(const std::string& scheme, SchemeHandler handler,
                             SchemeOptions options) {
    auto* slot = new SchemeSlot{std::move(handler), app_};
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), on_scheme_request, slot,
                                           free_slot);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    if (options.secure)
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    if (options.cors_enabled)
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    schemes_.push_back(scheme);
}

bool Engine::is_registered_scheme(std::string_view scheme) const {
    return std::ranges::find(schemes_, scheme) != schemes_.end();
}

void Engine::add_user_script(std::string source, WebKitUserScriptInjectionTime time,
                             WebKitUserContentInjectedFrames frames) {
    for (WebKitUserContentManager* m : managers_) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), frames, time, nullptr, nullptr);
        webkit_user_content_manager_add_script(m, script);
        webkit_user_script_unref(script);
    }
    scripts_.push_back({std::move(source), time, frames});
}

WebKitUserContentManager* Engine::new_content_manager() {
    WebKitUserContentManager* m = webkit_user_content_manager_new();
    for (const Script& s : scripts_) {
        WebKitUserScript* script =
            webkit_user_script_new(s.source.c_str(), s.frames, s.time, nullptr, nullptr);
        webkit_user_content_manager_add_script(m, script);
        webkit_user_script_unref(script);
    }
    managers_.push_back(m);  // the engine keeps one reference while the view lives
    return m;
}

void Engine::register_view(WebKitWebView* view, std::string window_label,
                           std::string webview_label) {
    views_[view] = {std::move(window_label), std::move(webview_label)};
}

void Engine::unregister_view(WebKitWebView* view) {
    views_.erase(view);
    WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(view);
    if (auto it = std::ranges::find(managers_, m); it != managers_.end()) {
        g_object_unref(*it);
        managers_.erase(it);
    }
}

std::optional<ViewInfo> Engine::lookup(WebKitWebView* view) const {
    auto it = views_.find(view);
    if (it == views_.end()) return std::nullopt;
    std::shared_ptr<app::detail::AppCore> core = app_.lock();
    if (!core) return std::nullopt;
    return ViewInfo{app::App(core), it->second.window_label, it->second.webview_label};
}

std::optional<ViewInfo> Engine::lookup_any(WebKitWebView* view) {
    Engines& all = engines();
    rt::MutexLock lock(all.mutex);
    for (Engine* e : all.list)
        if (auto info = e->lookup(view)) return info;
    return std::nullopt;
}

WebKitWebView* Engine::web_view(const app::Window& window) {
    return app::detail::engine_window(window).view;
}

namespace {
gboolean run_work(gpointer data) noexcept {
    // An exception escaping the work ends the process here (noexcept).
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}
void free_work(gpointer data) noexcept {
    delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void run_on_main(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_work,
                               new std::function<void()>(std::move(work)), free_work);
}

bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id().load();
}

}  // namespace webshell::webview

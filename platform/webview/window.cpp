// Windows and their web views; the navigation hook.

#include "platform/app/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.hpp"
#include "platform/app/asset_origin.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/url/url.hpp"
#include "platform/webview/callbacks.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/document_generation.hpp"
#include "platform/webview/downloads.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/icon.hpp"
#include "platform/webview/top_navigation.hpp"

namespace webshell::webview {
template <>
struct GRefTraits<WebKitSecurityOrigin> {
    static WebKitSecurityOrigin* ref(WebKitSecurityOrigin* p) noexcept {
        return webkit_security_origin_ref(p);
    }
    static void unref(WebKitSecurityOrigin* p) noexcept { webkit_security_origin_unref(p); }
};
}  // namespace webshell::webview

namespace webshell::app {
namespace {

using detail::AppCore;
using detail::WindowCore;

bool valid_label(std::string_view label) {
    if (label.empty()) return false;
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Schemes the engine shows itself; every other scheme would be handed to
// another application, which the platform never does.
bool engine_shows(const webview::Engine& engine, std::string_view scheme) {
    static constexpr std::array<std::string_view, 6> kBuiltIn = {"http", "https", "about",
                                                                 "data", "blob",  "file"};
    return std::ranges::find(kBuiltIn, scheme) != kBuiltIn.end() ||
           engine.is_registered_scheme(scheme);
}

enum class Verdict { Allow, Cancel };

std::optional<url::Url> parse_uri(const char* uri) {
    if (!uri) return std::nullopt;
    auto target = url::parse(uri);
    if (!target) return std::nullopt;
    return std::move(*target);
}

// Asks the window's callback about `target` when `ask` is set; an address
// the engine cannot show is cancelled either way.
[[nodiscard]] Verdict decide(WindowCore& wc, const url::Url& target, bool ask) {
    std::shared_ptr<AppCore> core = wc.app.lock();
    if (!core || !core->engine) return Verdict::Cancel;
    if (ask && wc.navigation && !wc.navigation(target)) return Verdict::Cancel;
    if (!engine_shows(*core->engine, target.scheme())) return Verdict::Cancel;
    return Verdict::Allow;
}

// Whether a navigation action is put to the callback before it starts. With
// `main_frame` the engine does not say which frame is navigating until the
// response is in, so the callback is asked there instead; about: addresses
// load without a response and are asked here (about:srcdoc only ever names
// the document of a frame inside the page).
bool ask_before_start(const WindowCore& wc, const url::Url& target) {
    if (wc.frames == NavigationFrames::EveryFrame) return true;
    return target.scheme() == "about" && target.href() != "about:srcdoc";
}

// A navigation action, a new-window request (`always_ask`) or a document
// about to be shown; an address that does not parse is cancelled.
[[nodiscard]] Verdict decide(WindowCore& wc, const char* uri, bool always_ask) {
    auto target = parse_uri(uri);
    if (!target) return Verdict::Cancel;
    return decide(wc, *target, always_ask || ask_before_start(wc, *target));
}

bool on_asset_scheme(const char* uri) {
    auto target = parse_uri(uri);
    return target && target->scheme() == kAssetScheme;
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers =
        response ? webkit_uri_response_get_http_headers(response) : nullptr;
    if (!headers) return false;
    webview::GUniquePtr<char> disposition;
    if (!soup_message_headers_get_content_disposition(headers, webview::out(disposition), nullptr))
        return false;
    return disposition && g_ascii_strcasecmp(disposition.get(), "attachment") == 0;
}

// Whether the document a frame is about to show must be dropped.
bool refuse_response(WindowCore& wc, WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const char* requested = request ? webkit_uri_request_get_uri(request) : nullptr;
    const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
    if (!answered || !*answered) answered = requested;
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) {
        // Built-in pages are shown only as the page itself: inside a frame
        // of another page they would run with the application's own-page
        // rights for whoever framed them.
        if (on_asset_scheme(requested) || on_asset_scheme(answered)) return true;
    } else if (webview::refuse_top_document(view, request) ||
               (wc.frames == NavigationFrames::MainFrame &&
                decide(wc, answered, true) == Verdict::Cancel)) {
        // The page's own navigations and those of frames of its origin
        // replace it; a frame of another origin's only on the user's
        // activation of that frame (platform/webview/top_navigation.hpp).
        return true;
    }
    // A response the engine would save rather than show never loads: no
    // download ever starts from a page.
    if (webkit_response_policy_decision_is_mime_type_supported(decision) &&
        !is_attachment(response))
        return false;
    if (auto core = wc.app.lock()) webview::log_refused_download(*core, answered ? answered : "");
    return true;
}

const char* action_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// ---- new-window requests --------------------------------------------------------
//
// No window is ever opened for a page: a new-window request (`window.open`,
// a link with a target that names no frame) either loads in the same view,
// replacing the page, or nothing happens. Replacing the page is the same as
// navigating the top of the page, which is the page's own to do: the engine
// tells this side neither which frame asked nor its sandbox flags, so a
// request loads in place only when all of these hold:
//  - the engine counts it as a user gesture (its popup blocking applies
//    besides: a script cannot open windows unasked);
//  - the navigation callback allows the address;
//  - it came while the user's click or key press in the top document itself
//    was being handled (platform/webview/top_navigation.hpp): an event
//    inside a frame never reaches the top document, so a frame's request,
//    on a click in it or not, never loads, and neither does one made by a
//    script the embedder runs;
//  - its `Referer`, when it has one, is of the page's own origin: the engine
//    sets it from the requesting document, and a script can suppress it but
//    not name another origin.
// It then loads once the engine has finished with the request, if the view
// still shows the same document (by its generation: a reload to the same
// address is another document). Whatever fails is refused like any refused
// navigation: the page stays.

// Whether the request's `Referer`, if it has one, is of the page's origin.
bool referred_by_page(WebKitNavigationAction* action, const std::string& page_origin) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return !referer || webview::engine_origin(referer) == page_origin;
}

struct PendingOpen {
    webview::GRef<WebKitWebView> view;
    std::string uri;
    std::uint64_t generation;  // of the document that asked
};

void request_new_window(WindowCore& wc, WebKitWebView* view, WebKitNavigationAction* action) {
    const char* uri = action_uri(action);
    if (!uri || !*uri || !webkit_navigation_action_is_user_gesture(action)) return;
    if (decide(wc, uri, true) == Verdict::Cancel) return;
    if (!webview::top_document_activated(view)) return;
    auto origin = webview::engine_origin(webkit_web_view_get_uri(view));
    if (!origin || !referred_by_page(action, *origin)) return;
    webview::post_idle([pending = PendingOpen{webview::add_ref(view), uri,
                                              webview::document_generation(view)}]() noexcept {
        WebKitWebView* v = pending.view.get();
        // The document must still be the one that asked, in a view still open.
        if (!webview::Engine::lookup_any(v)) return;
        if (webview::document_generation(v) != pending.generation) return;
        webkit_web_view_load_uri(v, pending.uri.c_str());
    });
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
    auto* wc = static_cast<WindowCore*>(data);
    std::shared_ptr<AppCore> core = wc->app.lock();
    gboolean handled = FALSE;
    detail::guarded(core.get(), [&] {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(nav);
                webview::note_navigation(view, action);
                if (decide(*wc, action_uri(action), false) == Verdict::Cancel) {
                    webkit_policy_decision_ignore(decision);
                    handled = TRUE;
                }
                break;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
                auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                // Never a new window; an allowed request loads here.
                request_new_window(*wc, view,
                                   webkit_navigation_policy_decision_get_navigation_action(nav));
                webkit_policy_decision_ignore(decision);
                handled = TRUE;
                break;
            }
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                if (refuse_response(*wc, view, WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                    webkit_policy_decision_ignore(decision);
                    handled = TRUE;
                }
                break;
            }
            default:
                break;
        }
    });
    if (core && core->failure && !handled) {
        webkit_policy_decision_ignore(decision);
        handled = TRUE;
    }
    return handled;
}

// `window.open` (and a new-window request WebKit did not put through the
// policy check): no window is made, the page's call gets none.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) noexcept {
    auto* wc = static_cast<WindowCore*>(data);
    std::shared_ptr<AppCore> core = wc->app.lock();
    detail::guarded(core.get(), [&] { request_new_window(*wc, view, action); });
    return nullptr;
}

// An HTTP sign-in request (the engine's password dialog over the whole
// window) is shown only for an origin whose pages the window may show, as
// the navigation callback says of the origin's root: the application's own
// content. Any other origin, such as a frame of another site inside the
// page, could word its realm as the application's own sign-in; its request
// is cancelled, as if the user had dismissed the dialog, with one log line.
// A proxy's request is the user's own network asking, and is shown: the
// engine makes one only for a proxy it was set to use, never for a page's
// 407 answer.
gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                         gpointer data) noexcept {
    auto* wc = static_cast<WindowCore*>(data);
    std::shared_ptr<AppCore> core = wc->app.lock();
    bool show = false;
    std::string origin_text;
    detail::guarded(core.get(), [&] {
        webview::GRef<WebKitSecurityOrigin> origin =
            webview::adopt_ref(webkit_authentication_request_get_security_origin(request));
        webview::GUniquePtr<char> text(origin ? webkit_security_origin_to_string(origin.get())
                                              : nullptr);
        if (text) origin_text = text.get();
        auto root = url::parse(origin_text + "/");
        show = webkit_authentication_request_is_for_proxy(request) ||
               (root && !root->origin().is_opaque() && decide(*wc, *root, true) == Verdict::Allow);
    });
    if (show) return FALSE;  // the engine's own dialog
    webkit_authentication_request_cancel(request);
    detail::guarded(core.get(), [&] {
        std::string line = core ? core->context.config.product_name : std::string();
        if (!line.empty()) line += ": ";
        line += "cancelled a sign-in request of ";
        webview::append_loggable(line, origin_text);
        line += ": only the application's own pages may ask for a password\n";
        rt::write_stderr(line);
    });
    return TRUE;
}

// A failed or cancelled load keeps the page that was there: no error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) noexcept {
    return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept {
    auto* wc = static_cast<WindowCore*>(data);
    std::shared_ptr<AppCore> core = wc->app.lock();
    if (wc->view) {
        g_signal_handlers_disconnect_by_data(wc->view.get(), wc);
        if (core && core->engine) core->engine->unregister_view(wc->view.get());
    }
    wc->view.reset();
    wc->window = nullptr;
    if (core) core->window_closed(wc);  // may release `wc`
}

}  // namespace

// ---- WindowCore ---------------------------------------------------------------

namespace detail {

// `window` is cleared on the main thread when the window is destroyed, so
// each accessor checks that it runs there.
NativeWindowRef WindowCore::native_ref() const {
    webview::require_main_thread("Window::native_ref");
    return {window};
}
bool WindowCore::is_open() const {
    webview::require_main_thread("Window::is_open");
    return window != nullptr;
}
void WindowCore::close() {
    webview::require_main_thread("Window::close");
    if (window) gtk_window_destroy(window);
}

// ---- AppCore::build_window ----------------------------------------------------

std::expected<Window, std::string> AppCore::build_window(WindowSpec spec) {
    if (!webview::on_main_thread())
        return std::unexpected("windows can only be built on the main thread");
    AppCore& core = *this;
    if (!core.engine) return std::unexpected("the application is not running");
    if (!valid_label(spec.label))
        return std::unexpected("the window label \"" + spec.label +
                               "\" is invalid: use letters, digits, \"-\", \"/\", \":\" and \"_\"");
    if (App(shared_from_this()).window(spec.label))
        return std::unexpected("a window with the label \"" + spec.label + "\" already exists");

    std::string address;
    if (spec.url.kind == WebviewUrl::Kind::App) {
        auto base =
            url::parse(std::string(kAssetScheme) + "://" + std::string(kAssetSchemeHost) + "/");
        if (!base) return std::unexpected("the asset origin does not parse");
        std::string_view path = spec.url.value;
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        auto target = url::parse(path, &*base);
        if (!target || target->scheme() != kAssetScheme)
            return std::unexpected("the window address \"" + spec.url.value +
                                   "\" is not a path of the application's pages");
        address = target->href();
    } else {
        auto target = url::parse(spec.url.value);
        if (!target)
            return std::unexpected("the window address \"" + spec.url.value +
                                   "\" is not a URL: " + target.error().text());
        address = target->href();
    }

    auto wc = std::make_shared<WindowCore>();
    wc->app = core.weak_from_this();
    wc->label = spec.label;
    wc->navigation = std::move(spec.navigation);
    wc->frames = spec.frames;

    webview::Engine& engine = *core.engine;
    WebKitUserContentManager* manager = engine.new_content_manager();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.web_context(), "network-session",
                     engine.network_session(), "user-content-manager", manager, nullptr));
    webview::watch_top_document(view, manager);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // The engine's popup blocking stays on: a `window.open` without a user
    // gesture fails in the page and never reaches the hooks below.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* window = gtk_window_new();
    if (core.gtk_app) gtk_window_set_application(GTK_WINDOW(window), core.gtk_app);
    gtk_window_set_title(GTK_WINDOW(window), spec.title ? spec.title->c_str()
                                                        : core.context.config.product_name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    webview::attach_icon_pixels(GTK_WINDOW(window), core);
    wc->window = GTK_WINDOW(window);
    wc->view = webview::add_ref(view);  // released when the window goes

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), wc.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), wc.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), wc.get());
    g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), wc.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), wc.get());

    engine.register_view(view, spec.label, spec.label);
    core.windows.push_back(wc);
    core.ever_opened = true;
    gtk_window_present(GTK_WINDOW(window));
    webkit_web_view_load_uri(view, address.c_str());
    return Window(wc);
}

}  // namespace detail
}  // namespace webshell::app

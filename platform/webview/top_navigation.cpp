#include "platform/webview/top_navigation.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/app/asset_origin.hpp"
#include "platform/url/url.hpp"
#include "platform/webview/callbacks.hpp"
#include "platform/webview/document_generation.hpp"

namespace webshell::webview {
namespace {

constexpr const char* kStateKey = "webshell-top-navigation";
constexpr const char* kActivationHandler = "webshell-activation";

// In the top frame, in the platform's world, before the page's own scripts:
// its capturing listeners on the window run first for every event of the
// document, whatever the page's listeners do. It says when a trusted click
// or key event starts and when the task that dispatched it (default actions
// included: a link followed, a form sent) has ended. Pointer presses are not
// counted: pressing outside a focused frame blurs that frame, whose script
// then runs while the press is handled.
constexpr const char* kActivationScript =
    "(() => { const h = window.webkit.messageHandlers['webshell-activation']; let on = false;"
    " const seen = (e) => { if (!e.isTrusted || on) return; on = true; h.postMessage(true);"
    " setTimeout(() => { on = false; h.postMessage(false); }, 0); };"
    " for (const t of ['click', 'auxclick', 'keydown', 'keyup']) addEventListener(t, seen, true);"
    " })();";

// Navigations a frame of another origin started on the user's activation of
// it, not yet answered; few are ever pending at once.
constexpr std::size_t kMaxAllowed = 8;

struct TopState {
    WebKitWebView* view;      // which owns this state
    std::string page_origin;  // of the top document, empty before the first
    bool activated = false;   // a top-document activation is being handled
    std::uint64_t activated_in = 0;
    std::deque<std::string> allowed;
};

using StateBox = GBox<std::shared_ptr<TopState>>;

TopState* state_of(WebKitWebView* view) {
    gpointer data = g_object_get_data(G_OBJECT(view), kStateKey);
    return data ? StateBox::of(data).get() : nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    TopState& state = *StateBox::of(data);
    state.page_origin = engine_origin(webkit_web_view_get_uri(view)).value_or("");
    state.activated = false;
    state.allowed.clear();
}

// The content manager may outlive its view for a while: the state is
// reached through a weak pointer.
void on_activation(WebKitUserContentManager*, JSCValue* value, gpointer data) noexcept {
    std::shared_ptr<TopState> state = GBox<std::weak_ptr<TopState>>::of(data).lock();
    if (!state) return;
    state->activated = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    state->activated_in = document_generation(state->view);
}

std::string referer_of(WebKitURIRequest* request) {
    SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return referer ? referer : "";
}

// Whether the request was started by a document of another origin than the
// top document's, as its `Referer` says.
bool from_other_origin(const TopState& state, WebKitURIRequest* request) {
    const std::string referer = referer_of(request);
    if (referer.empty()) return false;
    return engine_origin(referer.c_str()).value_or("") != state.page_origin;
}

const char* uri_of(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

}  // namespace

void watch_top_document(WebKitWebView* view, WebKitUserContentManager* manager) {
    track_document_generation(view);
    auto shared = std::make_shared<TopState>();
    shared->view = view;
    std::weak_ptr<TopState> weak = shared;
    gpointer state = StateBox::make(std::move(shared));
    // The data lives as long as the view, so the view's handler's pointer
    // does too.
    g_object_set_data_full(G_OBJECT(view), kStateKey, state, StateBox::destroy);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state);
    connect_boxed(manager, (std::string("script-message-received::") + kActivationHandler).c_str(),
                  G_CALLBACK(on_activation), std::move(weak));
    webkit_user_content_manager_register_script_message_handler(manager, kActivationHandler,
                                                                kPlatformWorld);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kActivationScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kPlatformWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

bool top_document_activated(WebKitWebView* view) {
    const TopState* state = state_of(view);
    return state && state->activated && state->activated_in == document_generation(view);
}

std::optional<std::string> engine_origin(const char* uri) {
    if (!uri) return std::nullopt;
    auto target = url::parse(uri);
    if (!target) return std::nullopt;
    if (target->scheme() == app::kAssetScheme)
        return std::string(app::kAssetScheme) + "://" + std::string(target->host().value_or(""));
    url::Origin origin = target->origin();
    if (origin.is_opaque()) return std::nullopt;
    return origin.serialize();
}

void note_navigation(WebKitWebView* view, WebKitNavigationAction* action) {
    TopState* state = state_of(view);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    if (!state || !request || !from_other_origin(*state, request)) return;
    // A redirect continues a navigation already decided; the engine does not
    // say which, so it keeps the allowance while any such navigation is
    // pending.
    const bool allowed =
        webkit_navigation_action_is_redirect(action)
            ? !state->allowed.empty()
            : webkit_navigation_action_is_user_gesture(action) && !top_document_activated(view);
    if (!allowed) return;
    if (state->allowed.size() == kMaxAllowed) state->allowed.pop_front();
    state->allowed.emplace_back(uri_of(request));
}

bool refuse_top_document(WebKitWebView* view, WebKitURIRequest* request) {
    TopState* state = state_of(view);
    if (!state || !from_other_origin(*state, request)) return false;
    // An allowance is used once.
    auto it = std::ranges::find(state->allowed, std::string(uri_of(request)));
    if (it == state->allowed.end()) return true;
    state->allowed.erase(it);
    return false;
}

}  // namespace webshell::webview

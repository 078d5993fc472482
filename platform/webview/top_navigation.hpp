// Who may replace the page a web view shows: the page itself, frames of its
// own origin, and a frame of another origin only on the user's activation of
// that frame; a new-window request only on the user's activation of the top
// document itself.
//
// The engine tells this side neither which frame started a navigation nor
// which frame it replaces until the response is in. What it does tell:
//  - the request's `Referer`, which the engine sets from the document that
//    started the navigation (for a frame of another origin its origin, also
//    when that frame asks for no referrer), and which a script cannot make
//    name another origin;
//  - whether the navigation is a user gesture (a real click or key press, or
//    script the engine counts as running on one);
//  - for the main frame's own document, its response.
// And the top document's own events, seen in a script world of the
// platform's (`kPlatformWorld`), which page script cannot reach: a trusted
// click or key event there is the user acting in the page itself; an event
// inside a frame never reaches the top document, and no script can make an
// event trusted.
//
// So a main-frame document whose request names another origin than the
// page's as its `Referer` is dropped at its response unless its navigation
// was a user gesture made while the top document itself was not being
// activated (the user acted inside a frame). Navigations without a
// `Referer` (the platform's own loads, history traversal and reloads,
// about: addresses, which also load without a response, frames with an
// opaque origin) are not told apart and keep working; docs/access-control.md
// says what a frame can still do.
//
// Thread safety: main thread only.
#pragma once

#include <webkit/webkit.h>

#include <optional>
#include <string>

namespace webshell::webview {

// The script world of the platform's own scripts in pages.
inline constexpr const char* kPlatformWorld = "webshell-platform";

// Starts watching `view`: its document generation
// (platform/webview/document_generation.hpp), its top document's origin and
// the user's activations of the top document, through a script of the
// platform world in the top frame of `manager`, the view's content manager.
// Once per view, before its first load.
void watch_top_document(WebKitWebView* view, WebKitUserContentManager* manager);

// Whether the user's activation of the top document itself (a trusted click
// or key event there) is being handled now, in the document the view shows.
[[nodiscard]] bool top_document_activated(WebKitWebView* view);

// An address's origin as the engine compares it: a tuple origin serialised,
// or the scheme and host of an asset-scheme address; nothing for an opaque
// origin or an address that does not parse.
[[nodiscard]] std::optional<std::string> engine_origin(const char* uri);

// Takes note of a navigation action of any frame of `view`, before it
// starts: one of another origin made on the user's activation of a frame.
void note_navigation(WebKitWebView* view, WebKitNavigationAction* action);

// Whether the main frame's document for `request` must be dropped: a frame
// of another origin than the page's started its navigation without the
// user's activation of that frame.
[[nodiscard]] bool refuse_top_document(WebKitWebView* view, WebKitURIRequest* request);

}  // namespace webshell::webview

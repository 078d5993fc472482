// Which document a web view's main frame shows, as a number: the generation
// steps each time the main frame commits a document (a load, a reload, a
// form post, a page restored from history or from the back-forward cache)
// and stays while the document does (fragment and history-state changes
// stay in one document). Something decided for one document is checked
// against the generation before it acts, so it never acts on the next one,
// even one at the same address.
//
// Thread safety: main thread only.
#pragma once

#include <webkit/webkit.h>

#include <cstdint>

namespace webshell::webview {

// Counts the commits of `view` from now on; once per view, before its first
// load.
void track_document_generation(WebKitWebView* view);

// The generation of the document `view` shows: 0 before its first commit,
// and for a view that is not tracked.
[[nodiscard]] std::uint64_t document_generation(WebKitWebView* view);

}  // namespace webshell::webview

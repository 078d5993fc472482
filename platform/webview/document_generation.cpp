/*
 * Keeps a counter as data on each web view under a fixed key and steps it on every commit of the
 * main frame's load. `document_generation` reads the counter and gives 0 when none is attached.
 */
#include "platform/webview/document_generation.hpp"

#include "platform/webview/callbacks.hpp"

namespace webshell::webview {
namespace {

constexpr const char* kKey = "webshell-document-generation";

struct Counter {
    std::uint64_t value = 0;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    if (event == WEBKIT_LOAD_COMMITTED) ++GBox<Counter>::of(data).value;
}

}  // namespace

void track_document_generation(WebKitWebView* view) {
    // A second call returns here, so no second handler is connected and a commit steps the count
    // only once.
    if (g_object_get_data(G_OBJECT(view), kKey)) return;
    gpointer counter = GBox<Counter>::make();
    // The data lives as long as the view, so the handler's pointer does too.
    g_object_set_data_full(G_OBJECT(view), kKey, counter, GBox<Counter>::destroy);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), counter);
}

std::uint64_t document_generation(WebKitWebView* view) {
    gpointer counter = g_object_get_data(G_OBJECT(view), kKey);
    return counter ? GBox<Counter>::of(counter).value : 0;
}

}  // namespace webshell::webview

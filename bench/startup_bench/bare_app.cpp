// The baseline: a bare WebKitGTK program that loads the same page from a
// custom scheme and prints "loaded" when it has finished loading.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

#include "bench/startup_bench/page.hpp"

namespace {

GMainLoop* loop = nullptr;

// Handler for the "bare" scheme: it answers every request with the same page, whatever path was
// asked for.
void serve(WebKitURISchemeRequest* request, gpointer) noexcept {
    // The text lives on the heap and is deleted by the GBytes free function when the last
    // reference to the bytes is dropped, so the data stays valid for as long as WebKit reads the
    // stream after this call returns.
    std::string* text = new std::string(startup_bench::page());
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(),
        [](gpointer p) noexcept { delete static_cast<std::string*>(p); }, text);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// WebKit reports several load events for one load; only the finished one ends the run, and
// quitting the loop lets main destroy the window and return.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) noexcept {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::puts("loaded");
    std::fflush(stdout);
    g_main_loop_quit(loop);
}

}  // namespace

int main() {
    gtk_init();
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new();
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_window_present(GTK_WINDOW(window));
    loop = g_main_loop_new(nullptr, FALSE);
    // Connected before the load starts, so the finished event cannot be missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    g_main_loop_run(loop);
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(context);
    return 0;
}

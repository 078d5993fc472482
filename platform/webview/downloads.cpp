#include "platform/webview/downloads.hpp"

#include <webkit/webkit.h>

#include <memory>
#include <string>

#include "platform/runtime/fatal.hpp"
#include "platform/webview/callbacks.hpp"

namespace webshell::webview {
namespace {

// A data: or blob address can be as long as the file it carries.

// Only reached if the engine picks a destination for a download that was
// already cancelled: none is set, and it is cancelled again.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) noexcept {
    webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) noexcept {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    webkit_download_cancel(download);
    try {
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        rt::write_stderr(download_refused_line(GBox<std::string>::of(data), uri ? uri : ""));
    } catch (...) {
        // The download is cancelled; only its log line is lost.
    }
}

}  // namespace

std::string download_refused_line(std::string_view log_prefix, std::string_view address) {
    std::string line(log_prefix);
    line += "cancelled a download of ";
    append_loggable(line, address);
    line += ": pages cannot save files\n";
    return line;
}

void log_refused_download(const app::detail::AppCore& core, std::string_view address) noexcept {
    try {
        const std::string& product = core.context.config.product_name;
        rt::write_stderr(download_refused_line(product.empty() ? "" : product + ": ", address));
    } catch (...) {
        // The response is dropped all the same; only its log line is lost.
    }
}

void install_download_refusal(Engine& engine, std::string log_prefix) {
    connect_boxed(engine.network_session(), "download-started", G_CALLBACK(on_download_started),
                  std::move(log_prefix));
}

}  // namespace webshell::webview

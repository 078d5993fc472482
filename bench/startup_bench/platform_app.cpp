// Start-up of a window of this platform: prints "loaded" when its built-in
// page has finished loading, then closes the window and ends.

#include <cstdio>
#include <map>

#include "bench/startup_bench/page.hpp"
#include "platform/app/app.hpp"
#include "platform/app/window.hpp"
#include "platform/webview/engine.hpp"

namespace {

// Serves one page: the text is made again on each request, and there are no stored pages or policy
// hashes.
class Pages : public webshell::app::Assets {
  public:
    std::optional<std::vector<std::uint8_t>> get_page(std::string_view path) const override {
        // Only this exact path is served; every other path gets no page.
        if (path != "/index.html") return std::nullopt;
        std::string text = startup_bench::page();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> stored_pages()
        const override {
        return {};
    }
    std::vector<webshell::app::PolicyHash> hashes_for(std::string_view) const override {
        return {};
    }
};

// data is the window that setup passed at connect time; the window is closed on the first finished
// load only.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::puts("loaded");
    std::fflush(stdout);
    static_cast<webshell::app::Window*>(data)->close();
}

}  // namespace

int main() {
    webshell::app::Context ctx;
    ctx.config.product_name = "Start-up bench";
    ctx.config.identifier = "org.example.startupbench";
    ctx.config.app.security.csp = startup_bench::kPolicy;
    ctx.config.app.security.freeze_prototype = true;
    // The platform's assets are replaced by Pages, so the window's page comes from
    // startup_bench::page, as in the bare program.
    ctx.assets = std::make_unique<Pages>();
    // Empty until setup builds the window; it lives in main's frame through run, so the pointer
    // handed to the signal stays valid while the loop runs.
    std::optional<webshell::app::Window> window;
    webshell::app::Builder builder;
    builder.setup([&](webshell::app::App& app) -> std::expected<void, std::string> {
        auto built =
            webshell::app::WindowBuilder(app, "main", webshell::app::WebviewUrl::app("index.html"))
                .build();
        if (!built) return std::unexpected(built.error());
        window = *built;
        // The window's pointer is connected right after the build and before setup returns, so the
        // handler is in place before the load can finish.
        g_signal_connect(webshell::webview::Engine::web_view(*window), "load-changed",
                         G_CALLBACK(on_load_changed), &*window);
        return {};
    });
    // The builder and the context are moved into run; an error string it returns is printed, and
    // main exits with 1.
    auto ran = std::move(builder).run(std::move(ctx));
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}

// The small test application the engine tests run: a context with an
// in-memory page set, and a run helper whose scenario runs in the setup step.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>

#include "platform/app/app.hpp"
#include "platform/app/window.hpp"
#include "platform/webview/engine.hpp"
#include "tests/harness/harness.hpp"

namespace webshell::test {

inline app::Context test_context(MapAssets assets, std::optional<std::string> csp = std::nullopt,
                                 bool freeze = true) {
    app::Context ctx;
    ctx.config.product_name = "Webshell Test";
    ctx.config.version = "1.0.0";
    ctx.config.identifier = "org.example.webshelltest";
    ctx.config.app.security.csp = std::move(csp);
    ctx.config.app.security.freeze_prototype = freeze;
    ctx.assets = std::make_unique<MapAssets>(std::move(assets));
    ctx.package_info.name = "Webshell Test";
    return ctx;
}

// Runs the application with `scenario` as its setup step; every window
// still open when the scenario returns is closed, which ends the run.
[[nodiscard]] inline std::expected<void, std::string> run_scenario(
    app::Context ctx, std::function<void(app::App&)> scenario, app::Builder builder = {}) {
    builder.setup([&](app::App& a) -> std::expected<void, std::string> {
        scenario(a);
        for (const std::string& label : a.window_labels())
            if (auto w = a.window(label)) w->close();
        return {};
    });
    auto ran = std::move(builder).run(std::move(ctx));
    if (!ran) return std::unexpected(ran.error());
    return {};
}

inline WebKitWebView* view_of(const app::Window& w) {
    return webview::Engine::web_view(w);
}

inline std::string asset_url(std::string_view path) {
    return "webshell://localhost" + std::string(path);
}

}  // namespace webshell::test

/*
 * Checks the configuration the shell derives from a resolved server address. It covers the product
 * fields, an app section with no windows and no global API, the build and bundle settings, and the
 * content security policy. The policy must be twelve ASCII directives joined by "; " in a fixed
 * order. It must be the same whether read from the configuration or from content_security_policy,
 * and only a plain-http server at the IPv6 loopback may extend its connect-src list.
 */
#include "src/shell/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app/bridge_names.hpp"

namespace {

using namespace webshell::app;

// The built-in address, as the shell resolves it without TARVEX_URL.
[[nodiscard]] tarvex::server::Result built_in() {
    return tarvex::server::resolve({}, {});
}

// The piece after the last separator is always kept. "a; b" gives {"a","b"}, text without a
// separator gives one element, and empty text gives {""}.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    std::size_t start = 0, at;
    while ((at = text.find(sep, start)) != std::string::npos) {
        parts.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

TEST(Config, TopLevelNamesTheProduct) {
    const Config config = tarvex::shell::configuration(built_in());
    EXPECT_FALSE(config.schema.has_value());
    EXPECT_EQ(config.product_name, "TARVEX");
    EXPECT_EQ(config.main_binary_name, "tarvex-desktop");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.identifier, "org.korvelstrand.tarvex");
    EXPECT_TRUE(config.plugins.empty());
}

TEST(Config, AppSectionOpensNoWindowAndHasNoGlobalApi) {
    const AppConfig app = tarvex::shell::configuration(built_in()).app;
    EXPECT_TRUE(app.windows.empty());
    EXPECT_FALSE(app.tray_icon.has_value());
    EXPECT_FALSE(app.macos_private_api);
    EXPECT_FALSE(app.with_global_api);
    EXPECT_TRUE(app.enable_gtk_app_id);

    const SecurityConfig& security = app.security;
    ASSERT_TRUE(security.csp.has_value());
    EXPECT_FALSE(security.dev_csp.has_value());
    EXPECT_TRUE(security.freeze_prototype);
    EXPECT_FALSE(security.dangerous_disable_asset_csp_modification);
    EXPECT_FALSE(security.asset_protocol.enable);
    EXPECT_TRUE(security.asset_protocol.scope.empty());
    EXPECT_EQ(security.pattern, Pattern::Brownfield);
    EXPECT_TRUE(security.capabilities.empty());
    EXPECT_FALSE(security.headers.has_value());
}

TEST(Config, BuildAndBundleSections) {
    const Config config = tarvex::shell::configuration(built_in());
    EXPECT_EQ(config.build.frontend_dist, "../frontend");
    EXPECT_FALSE(config.build.dev_url.has_value());
    EXPECT_FALSE(config.build.before_build_command.has_value());
    EXPECT_FALSE(config.build.features.has_value());
    EXPECT_FALSE(config.build.remove_unused_commands);
    EXPECT_TRUE(config.build.additional_watch_folders.empty());

    const BundleConfig& bundle = config.bundle;
    // A default-constructed BundleConfig lets the test check that some fields keep their defaults
    // without spelling out those values.
    const BundleConfig defaults;
    EXPECT_TRUE(bundle.active);
    EXPECT_EQ(bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));
    EXPECT_EQ(bundle.targets, defaults.targets);
    EXPECT_EQ(bundle.create_updater_artifacts, defaults.create_updater_artifacts);
    EXPECT_FALSE(bundle.publisher.has_value());
    EXPECT_FALSE(bundle.resources.has_value());
    EXPECT_FALSE(bundle.use_local_tools_dir);
    EXPECT_EQ(bundle.windows.webview_install_mode, WebviewInstallMode::DownloadBootstrapper);
    EXPECT_TRUE(bundle.windows.silent);
}

TEST(Config, PolicyIsTwelveDirectivesInOrder) {
    const std::string csp = *tarvex::shell::configuration(built_in()).app.security.csp;
    EXPECT_EQ(csp, tarvex::shell::content_security_policy(built_in()));
    ASSERT_FALSE(csp.empty());
    // With no leading or trailing space and no final ';', splitting on "; " yields exactly the
    // directives, with no empty or padded parts.
    EXPECT_NE(csp.front(), ' ');
    EXPECT_NE(csp.back(), ' ');
    EXPECT_NE(csp.back(), ';');
    for (char c : csp) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x80) << "not ASCII";

    const std::string connect = "connect-src 'self' ipc: " + std::string(kIpcHttpOrigin) +
                                " https: http://localhost:* http://127.0.0.1:* http://10.0.2.2:*"
                                " http://*.localhost:* http://[::1]:*";
    const std::vector<std::string> expected = {
        "default-src 'self'",      "script-src 'self'",      "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data:",    "font-src 'self' data:",  connect,
        "worker-src 'self' blob:", "object-src 'none'",      "base-uri 'none'",
        "form-action 'none'",      "frame-ancestors 'none'", "frame-src 'none'",
    };
    // Comparing vectors checks the order of the directives as well as their text.
    EXPECT_EQ(split(csp, "; "), expected);
    // The IPC endpoint's http origin is a host under ".localhost".
    EXPECT_TRUE(std::string(kIpcHttpOrigin).starts_with("http://"));
    EXPECT_TRUE(std::string(kIpcHttpOrigin).ends_with(".localhost"));
}

// Only a plain-http server at [::1] adds a source, the one port-bound
// wildcard that lets the launcher reach it; every other address keeps the
// policy above.
TEST(Config, PolicyForTheServerAddress) {
    const std::string base = tarvex::shell::content_security_policy(built_in());
    const std::string connect_end = " http://[::1]:*";
    const struct {
        const char* address;
        const char* added;
    } cases[] = {
        {"http://[::1]:8767/", " http://*:8767"},
        {"http://[0:0:0:0:0:0:0:1]", " http://*:80"},
        {"http://[::1]:80/app/", " http://*:80"},
        {"https://[::1]:8443/", ""},
        {"http://localhost:3000", ""},
        {"http://127.0.0.1:8080", ""},
        {"http://tarvex.localhost:8765", ""},
        {"http://10.0.2.2:8080", ""},
        {"https://example.org", ""},
        {"http://192.0.2.10:8080", ""},  // refused: the policy of no server
    };
    for (const auto& c : cases) {
        const tarvex::server::Result server = tarvex::server::resolve(c.address, {});
        std::string expected = base;
        expected.insert(base.find(connect_end) + connect_end.size(), c.added);
        EXPECT_EQ(tarvex::shell::content_security_policy(server), expected) << c.address;
        // The configuration must carry the same per-address policy, not the default one.
        EXPECT_EQ(*tarvex::shell::configuration(server).app.security.csp, expected) << c.address;
    }
}

}  // namespace

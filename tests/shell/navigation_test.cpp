#include "src/shell/navigation.hpp"

#include <gtest/gtest.h>

#include "platform/app/asset_origin.hpp"

namespace tarvex::shell {
namespace {

using webshell::url::Url;

Url parsed(const std::string& text) {
    auto url = webshell::url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

TEST(NavigationPolicy, Table) {
    const std::string asset = std::string(webshell::app::kAssetScheme) + "://" +
                              std::string(webshell::app::kAssetSchemeHost);
    const std::string host = std::string(webshell::app::kAssetHost);
    struct Case {
        std::string target;
        std::optional<std::string> server;
        bool allowed;
        // The answer on a platform that serves its pages on the asset host,
        // where it differs.
        std::optional<bool> pages_on_host = std::nullopt;
    } cases[] = {
        // The launcher on the asset origin, whatever the server.
        {asset, std::nullopt, true},
        {asset + "/", std::nullopt, true},
        {asset + "/index.html", std::nullopt, true},
        {asset + "/index.html?x=1#top", "https://192.0.2.10/", true},
        {std::string(webshell::app::kAssetScheme) + "://other/index.html", std::nullopt, true},
        // Other built-in pages and near misses.
        {asset + "/probe.html", "https://192.0.2.10/", false},
        {asset + "/INDEX.HTML", std::nullopt, false},
        {asset + "/index.htm", std::nullopt, false},
        {asset + "//index.html", std::nullopt, false},
        // The asset host over http(s): the launcher only where the platform
        // serves its pages there, even when it is the server; nothing at all
        // where it does not (this machine's services answer there).
        {"http://" + host + "/", std::nullopt, false, true},
        {"https://" + host + "/index.html", std::nullopt, false, true},
        {"http://" + host + ":18702/", "https://192.0.2.10/", false, true},
        {"https://" + host + ":8443/index.html?x#y", std::nullopt, false, true},
        {"http://" + host + "/", "http://" + host + "/", false, true},
        {"http://" + host + ":3000/page", "http://" + host + ":3000/", false, false},
        {"https://" + host + "/probe.html", "https://" + host + "/", false},
        {"http://" + host + "/app", "http://" + host + "/", false},
        {"http://" + host + ":18702/app", std::nullopt, false},
        {"http://x." + host + "/", std::nullopt, false},
        // The blank page exactly.
        {"about:blank", std::nullopt, true},
        {"about:blank#x", std::nullopt, false},
        {"about:blank?x", std::nullopt, false},
        {"about:srcdoc", std::nullopt, false},
        // The server's origin.
        {"https://192.0.2.10/other?x=1", "https://192.0.2.10/app/", true},
        {"https://192.0.2.10:443/x", "https://192.0.2.10/app/", true},
        {"https://192.0.2.10:8443/", "https://192.0.2.10/app/", false},
        {"http://192.0.2.10/", "https://192.0.2.10/app/", false},
        {"https://192.0.2.11/", "https://192.0.2.10/app/", false},
        {"http://LOCALHOST:3000/page", "http://localhost:3000/", true},
        {"http://127.0.0.1:3000/", "http://localhost:3000/", false},
        {"blob:https://192.0.2.10/0a1b", "https://192.0.2.10/", true},
        {"blob:https://192.0.2.11/0a1b", "https://192.0.2.10/", false},
        // Nothing else, and nothing at all without a server.
        {"data:text/html,hi", "https://192.0.2.10/", false},
        {"file:///etc/passwd", "https://192.0.2.10/", false},
        {"mailto:a@example.org", "https://192.0.2.10/", false},
        {"tel:+123", "https://192.0.2.10/", false},
        {"tarvex-other://x/", "https://192.0.2.10/", false},
        {"https://192.0.2.10/", std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::optional<Url> server;
        if (c.server) server = parsed(*c.server);
        EXPECT_EQ(navigation_allowed(parsed(c.target), server), c.allowed)
            << c.target << " with server " << c.server.value_or("(none)");
        EXPECT_EQ(check_navigation(server)(parsed(c.target)), c.allowed) << c.target;
        EXPECT_EQ(navigation_allowed(parsed(c.target), server, false), c.allowed) << c.target;
        EXPECT_EQ(navigation_allowed(parsed(c.target), server, true),
                  c.pages_on_host.value_or(c.allowed))
            << c.target << " where pages are served on the asset host";
    }
}

TEST(NavigationPolicy, LauncherPaths) {
    for (auto p : {"", "/", "/index.html"}) EXPECT_TRUE(launcher_path(p)) << p;
    for (auto p : {"/index.html/", "index.html", "/Index.html", "/probe.html", "//"})
        EXPECT_FALSE(launcher_path(p)) << p;
}

}  // namespace
}  // namespace tarvex::shell

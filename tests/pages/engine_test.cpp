// The built-in pages in the real web view, served from the asset origin by
// the platform with the TARVEX context.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "platform/app/app.hpp"
#include "platform/app/bridge_names.hpp"
#include "platform/app/invoke.hpp"
#include "platform/app/window.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/context.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

// No accessibility bus and no session bus: a bus that another test process
// on the same display started may point into that process's removed
// temporary home, and the engine's sandbox cannot bind a missing path.
const bool kNoA11y = (setenv("GTK_A11Y", "none", 1), setenv("NO_AT_BRIDGE", "1", 1),
                      setenv("AT_SPI_BUS_ADDRESS", "unix:abstract=tarvex-test-no-a11y", 1),
                      setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1), true);

app::Context tarvex_context() {
    return tarvex::shell::build_context(tarvex::shell::AssetContainer::built_in(),
                                        tarvex::server::current());
}

// The policy the engine enforces on the page now shown, as the page's own
// violation report gives it: an image from an address that img-src refuses.
std::string served_policy(WebKitWebView* view) {
    auto started =
        eval_js(view,
                "{ window.__policy = undefined;"
                "  const img = new Image();"
                "  document.addEventListener('securitypolicyviolation', (e) => {"
                "    window.__policy = e.originalPolicy; img.remove(); }, { once: true });"
                "  img.src = 'https://192.0.2.1/refused.png';"
                "  document.body.appendChild(img); } 'ok'");
    if (!started || *started != "ok") return "no policy: " + (started ? *started : started.error());
    if (!wait_js(view, "typeof window.__policy", "string", 10s)) return "no violation reported";
    auto policy = eval_js(view, "window.__policy");
    return policy ? *policy : policy.error();
}

std::string directive(const std::string& policy, const std::string& name) {
    for (std::size_t start = 0; start < policy.size();) {
        std::size_t end = policy.find("; ", start);
        if (end == std::string::npos) end = policy.size();
        const std::string d = policy.substr(start, end - start);
        if (d.starts_with(name + " ")) return d;
        start = end + 2;
    }
    return {};
}

std::string js(WebKitWebView* view, const std::string& script) {
    auto r = eval_js(view, script);
    return r ? *r : "error: " + r.error();
}

// Loads `url` afresh, also when it is the page already shown.
bool load(WebKitWebView* view, const std::string& url) {
    if (!eval_js(view, "window.__replaced = true")) return false;
    webkit_web_view_load_uri(view, url.c_str());
    return wait_js(
        view, "!window.__replaced && document.readyState === 'complete' && location.href", url);
}

// A builder whose command handler answers `server_url` as the shell does:
// with the address, or rejected with the refusal text.
app::Builder server_url_answering(std::string answer, bool refused = false) {
    app::Builder builder;
    builder.invoke_handler([answer, refused](app::Invoke& call) {
        if (call.command() != "server_url") return false;
        if (refused)
            call.reject(answer);
        else
            call.resolve_json("\"" + answer + "\"");
        return true;
    });
    return builder;
}

// A loopback port that accepts connections and never answers them.
class SilentPort {
  public:
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

void prefer_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// "connecting", "offline" or "offline+buttons": which block shows, and
// whether the buttons under the offline notice do.
const char* kRefusal = "TARVEX_URL must use https: http://192.0.2.10/";

const char* kLauncherState =
    "(document.getElementById('connecting').hidden ? '' : 'connecting') + "
    "(document.getElementById('offline').hidden ? '' : 'offline') + "
    "(document.getElementById('offline').hidden || document.querySelector('.actions').hidden"
    "  ? '' : '+buttons')";

}  // namespace

TEST(PagesInEngine, LauncherLoadsWithItsCompletedPolicyAndAFreshNonce) {
    TempHome home;
    auto ran = run_scenario(
        tarvex_context(),
        [](app::App& a) {
            auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
            ASSERT_TRUE(w) << w.error();
            WebKitWebView* view = view_of(*w);
            ASSERT_TRUE(wait_page(view, asset_url("/index.html")));

            std::string nonces[2];
            for (std::string& nonce : nonces) {
                ASSERT_TRUE(load(view, asset_url("/index.html")));
                const std::string policy = served_policy(view);
                const auto hashes =
                    tarvex::shell::AssetContainer::built_in().hashes_for("/index.html");
                ASSERT_EQ(hashes.size(), 1u);
                SCOPED_TRACE(policy);
                EXPECT_EQ(directive(policy, "script-src"),
                          "script-src 'self' " + std::string(hashes[0].source));
                std::smatch m;
                const std::string style = directive(policy, "style-src");
                ASSERT_TRUE(std::regex_match(
                    style, m, std::regex("style-src 'self' 'unsafe-inline' 'nonce-([0-9]+)'")))
                    << style;
                nonce = m[1];
                // The page text carries the same nonce, and the style applies through it.
                EXPECT_EQ(js(view, "document.querySelector('style').nonce"), nonce);
                EXPECT_EQ(js(view, "getComputedStyle(document.body).backgroundColor"),
                          "rgb(250, 250, 250)");
                EXPECT_EQ(js(view, "getComputedStyle(document.querySelector('h1')).fontSize"),
                          "28px");
                // The inline script ran (admitted by its hash) and shows the refusal, no buttons.
                EXPECT_TRUE(wait_js(view, kLauncherState, "offline"));
                EXPECT_EQ(js(view, "document.getElementById('offline-text').textContent"),
                          kRefusal);
                EXPECT_EQ(directive(policy, "connect-src"),
                          directive(*a.config().app.security.csp, "connect-src"));
            }
            EXPECT_NE(nonces[0], nonces[1]);
            EXPECT_TRUE(save_snapshot(view, "launcher-refused-light"));
        },
        server_url_answering(kRefusal, true));
    EXPECT_TRUE(ran) << ran.error();
}

TEST(PagesInEngine, ProbePageKeepsItsStylePolicyAndPathsFallBack) {
    TempHome home;
    auto ran = run_scenario(tarvex_context(), [](app::App& a) {
        auto w = app::WindowBuilder(a, "probe-test", app::WebviewUrl::app("index.html")).build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        ASSERT_TRUE(wait_page(view, asset_url("/index.html")));

        // "/probe" is answered with ".html" appended.
        ASSERT_TRUE(load(view, asset_url("/probe")));
        EXPECT_EQ(js(view, "document.title"), "TARVEX webview capability probe");
        const std::string policy = served_policy(view);
        EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'");
        const auto hashes = tarvex::shell::AssetContainer::built_in().hashes_for("/probe.html");
        ASSERT_EQ(hashes.size(), 1u);
        EXPECT_EQ(directive(policy, "script-src"),
                  "script-src 'self' " + std::string(hashes[0].source));
        // Its script runs. In a window its grant does not cover, access control
        // refuses the first native call, and the verdict is not viable.
        EXPECT_TRUE(wait_js(view, "typeof window.__probeResult", "string", 30s));
        const std::string result = js(view, "window.__probeResult");
        EXPECT_NE(result.find("\"native.bindings_present\":true"), std::string::npos) << result;
        EXPECT_NE(result.find("\"native.error\":"), std::string::npos) << result;
        EXPECT_EQ(result.find("\"native.capabilities\""), std::string::npos) << result;
        EXPECT_TRUE(result.ends_with("\"__verdict\":\"NOT VIABLE\"}")) << result;
        EXPECT_NE(result.find("\"origin\":\"webshell://localhost\""), std::string::npos) << result;

        // Any path that neither the table nor the fallbacks hold gets the launcher.
        for (const char* path : {"/", "/no/such/page", "/sw.js"}) {
            ASSERT_TRUE(load(view, asset_url(path))) << path;
            EXPECT_EQ(js(view, "document.title"), "TARVEX") << path;
            EXPECT_NE(directive(served_policy(view), "style-src").find("'nonce-"),
                      std::string::npos);
        }
    });
    EXPECT_TRUE(ran) << ran.error();
}

TEST(PagesInEngine, LauncherStatesLightAndDark) {
    TempHome home;
    SilentPort silent;
    const std::string silent_server = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    const std::string refused_server = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const std::string scheme = dark ? "dark" : "light";
        const std::string bg = dark ? "rgb(10, 10, 10)" : "rgb(250, 250, 250)";
        auto ran = run_scenario(
            tarvex_context(),
            [&](app::App& a) {
                prefer_dark(dark);
                auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html"))
                             .size(480, 640)
                             .build();
                ASSERT_TRUE(w) << w.error();
                WebKitWebView* view = view_of(*w);
                ASSERT_TRUE(wait_page(view, asset_url("/index.html")));

                // A server that takes the connection and never answers: connecting.
                ASSERT_TRUE(
                    wait_js(view, "document.getElementById('connecting-text').textContent",
                            "Connecting to 127.0.0.1:" + std::to_string(silent.port()) + "…"));
                EXPECT_EQ(js(view, kLauncherState), "connecting");
                EXPECT_EQ(js(view, "getComputedStyle(document.body).backgroundColor"), bg);
                run_for(300ms);
                EXPECT_TRUE(save_snapshot(view, "launcher-connecting-" + scheme));
            },
            server_url_answering(silent_server));
        EXPECT_TRUE(ran) << ran.error();

        ran = run_scenario(
            tarvex_context(),
            [&](app::App& a) {
                prefer_dark(dark);
                auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html"))
                             .size(480, 640)
                             .build();
                ASSERT_TRUE(w) << w.error();
                WebKitWebView* view = view_of(*w);
                ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
                // A refused connection: offline, with both buttons.
                ASSERT_TRUE(wait_js(view, kLauncherState, "offline+buttons"));
                const std::string text =
                    js(view, "document.getElementById('offline-text').textContent");
                EXPECT_TRUE(text.starts_with("TARVEX could not reach 127.0.0.1:")) << text;
                EXPECT_TRUE(text.ends_with("sent when the connection returns.")) << text;
                EXPECT_EQ(
                    js(view, "getComputedStyle(document.getElementById('retry')).backgroundColor"),
                    dark ? "rgb(250, 250, 250)" : "rgb(23, 23, 23)");
                EXPECT_TRUE(save_snapshot(view, "launcher-offline-" + scheme));
            },
            server_url_answering(refused_server));
        EXPECT_TRUE(ran) << ran.error();
    }
}

TEST(PagesInEngine, LauncherHandsTheWindowToAServerThatAnswersAt404) {
    TempHome home;
    HttpServer server;
    server.route("/app/",
                 HttpResponse{200,
                              "text/html; charset=utf-8",
                              "<!doctype html><title>hosted</title><body>hosted app</body>",
                              {}});
    // "/manifest.json" has no route: the server answers 404, which counts.
    auto ran = run_scenario(
        tarvex_context(),
        [&](app::App& a) {
            auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
            ASSERT_TRUE(w) << w.error();
            WebKitWebView* view = view_of(*w);
            ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
            ASSERT_TRUE(wait_page(view, server.url("/app/")));
            EXPECT_EQ(dom_text(view), "hosted app");
            bool asked_root_manifest = false;
            for (const auto& r : server.requests())
                asked_root_manifest |= r.target == "/manifest.json";
            EXPECT_TRUE(asked_root_manifest);
            // Replaced, not assigned: the launcher left no history entry behind.
            EXPECT_FALSE(webkit_web_view_can_go_back(view));
        },
        server_url_answering(server.url("/app/")));
    EXPECT_TRUE(ran) << ran.error();
}

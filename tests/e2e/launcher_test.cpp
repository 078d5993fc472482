// The launcher states in window `main`, read from its DOM: the shell's own
// start-up pieces (command table, server address, setup step with the
// modules, the capability and the navigation policy, built-in context) run
// in this process so that the test can see the page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/app/app.hpp"
#include "platform/app/window.hpp"
#include "platform/webview/engine.hpp"
#include "src/commands/state.hpp"
#include "src/server/server.hpp"
#include "src/shell/startup.hpp"
#include "tests/harness/harness.hpp"

using namespace webshell::test;
namespace app = webshell::app;

namespace {

// Runs the shell with TARVEX_URL = `url`; `scenario` gets window main's web
// view once the setup step has opened it; the run ends when it returns.
void run_shell(const std::string& url, const std::function<void(WebKitWebView*)>& scenario) {
    ::setenv("TARVEX_URL", url.c_str(), 1);
    tarvex::server::Result server = tarvex::server::current();
    app::Builder builder;
    tarvex::shell::wire(builder);
    builder.manage(
        tarvex::commands::ServerUrl{server ? std::expected<std::string, std::string>(server->href())
                                           : std::unexpected(server.error())});
    builder.setup([&](app::App& a) -> std::expected<void, std::string> {
        auto made = tarvex::shell::setup_step(a, server);
        if (!made) return made;
        auto main = a.window("main");
        if (!main) return std::unexpected("no window main");
        scenario(webshell::webview::Engine::web_view(*main));
        for (const std::string& label : a.window_labels())
            if (auto w = a.window(label)) w->close();
        return {};
    });
    auto ran = std::move(builder).run(
        tarvex::shell::run_inner(tarvex::shell::AssetContainer::built_in(), server));
    ASSERT_TRUE(ran) << ran.error();
}

std::string js(WebKitWebView* view, const std::string& script) {
    auto r = eval_js(view, script);
    return r ? *r : "error: " + r.error();
}

const char* kState =
    "(() => { const v = (id) => { const e = document.getElementById(id);"
    " return e && e.offsetParent !== null; };"
    " return [location.href, v('connecting') ? 'connecting' : '', v('offline') ? 'offline' : '',"
    " v('retry') ? 'retry' : '', v('open-anyway') ? 'open-anyway' : ''].join('|'); })()";

std::string launcher() {
    return "webshell://localhost/index.html";
}

std::string offline_sentence(const std::string& host) {
    return "TARVEX could not reach " + host +
           ". Check the connection and try again, or open the copy of TARVEX already on this "
           "device — work you record offline is kept and sent when the connection returns.";
}

void snapshot(WebKitWebView* view, const std::string& name) {
    auto saved = save_snapshot(view, name);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
}

// A listener that accepts connections into its backlog and never answers.
struct SilentServer {
    int fd = -1;
    std::uint16_t port = 0;
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd); }
    // True when a connection is waiting in the backlog.
    bool contacted() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

struct Launcher : ::testing::Test {
    TempHome home;
};

TEST_F(Launcher, RefusedAddressShowsTheReasonWithoutButtons) {
    run_shell("  ftp://x\n", [&](WebKitWebView* view) {
        ASSERT_TRUE(wait_js(view, "document.getElementById('offline-text').textContent",
                            "TARVEX_URL must be http(s), not ftp: ftp://x", 30s))
            << dom_text(view);
        EXPECT_EQ(js(view, kState), launcher() + "||offline||");
        EXPECT_EQ(dom_text(view), "TARVEX\nTARVEX_URL must be http(s), not ftp: ftp://x");
        run_for(500ms);
        EXPECT_EQ(js(view, kState), launcher() + "||offline||");
        snapshot(view, "launcher-refused");
    });
}

TEST_F(Launcher, ServerDownShowsOfflineAndTryAgainHandsOverOnceItIsUp) {
    const std::uint16_t port = closed_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/app/";
    run_shell(url, [&](WebKitWebView* view) {
        ASSERT_TRUE(wait_js(view, kState, launcher() + "||offline|retry|open-anyway", 30s))
            << dom_text(view);
        EXPECT_EQ(js(view, "document.getElementById('offline-text').textContent"),
                  offline_sentence("127.0.0.1:" + std::to_string(port)));
        EXPECT_EQ(js(view, "document.getElementById('retry').textContent"), "Try again");
        EXPECT_EQ(js(view, "document.getElementById('open-anyway').textContent"),
                  "Open the copy on this device");
        snapshot(view, "launcher-offline");

        HttpServer up(port);
        up.route("/manifest.json", {200, "application/json", "{}", {}});
        up.route("/app/", {200, "text/html", "<title>hosted</title><p>hosted</p>", {}});
        ASSERT_EQ(js(view, "document.getElementById('retry').click(); 'clicked'"), "clicked");
        ASSERT_TRUE(wait_page(view, url, 30s)) << js(view, "location.href");
        EXPECT_EQ(dom_text(view), "hosted");
        EXPECT_EQ(js(view, "history.length"), "1");
        // The retry asked the server again, and the shell was not asked twice.
        int manifests = 0;
        for (const auto& r : up.requests()) manifests += r.target == "/manifest.json";
        EXPECT_EQ(manifests, 1);
    });
}

TEST_F(Launcher, OpenTheCopyOnThisDeviceGoesToTheServerAddress) {
    const std::uint16_t port = closed_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/app/?x=1";
    run_shell(url, [&](WebKitWebView* view) {
        ASSERT_TRUE(wait_js(view, kState, launcher() + "||offline|retry|open-anyway", 30s));
        HttpServer up(port);
        up.route("/app/", {200, "text/html", "<title>copy</title><p>copy</p>", {}});
        ASSERT_EQ(js(view, "document.getElementById('open-anyway').click(); 'clicked'"), "clicked");
        ASSERT_TRUE(wait_page(view, url, 30s)) << js(view, "location.href");
        EXPECT_EQ(dom_text(view), "copy");
        for (const auto& r : up.requests()) EXPECT_NE(r.target, "/manifest.json");
    });
}

TEST_F(Launcher, ServerThatNeverAnswersGoesOfflineAfterEightSeconds) {
    SilentServer silent;
    const std::string host = "127.0.0.1:" + std::to_string(silent.port);
    run_shell("http://" + host + "/", [&](WebKitWebView* view) {
        ASSERT_TRUE(wait_js(view, "document.getElementById('connecting-text').textContent",
                            "Connecting to " + host + "…", 30s));
        const auto start = std::chrono::steady_clock::now();
        snapshot(view, "launcher-connecting");
        ASSERT_TRUE(wait_js(view, kState, launcher() + "||offline|retry|open-anyway", 30s));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 7s);
        EXPECT_TRUE(silent.contacted());
        EXPECT_EQ(js(view, "document.getElementById('offline-text').textContent"),
                  offline_sentence(host));
        snapshot(view, "launcher-timeout");
    });
}

// Runs the shell on http://`host`:<port of `server`>/app/ and expects the
// launcher to check the server once and hand the window to its page.
void expect_reached_and_handed_over(HttpServer& server, const std::string& host) {
    server.route("/manifest.json", {200, "application/json", "{}", {}});
    server.route("/app/", {200, "text/html", "<title>hosted</title><p>hosted</p>", {}});
    const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/app/";
    run_shell(url, [&](WebKitWebView* view) {
        ASSERT_TRUE(wait_page(view, url, 30s)) << js(view, "location.href") << "\n"
                                               << dom_text(view);
        EXPECT_EQ(dom_text(view), "hosted");
    });
    int manifests = 0;
    for (const auto& r : server.requests()) manifests += r.target == "/manifest.json";
    EXPECT_EQ(manifests, 1);
}

// A server under a ".localhost" name is admitted by the policy, and the
// engine resolves such a name to loopback itself (the system resolver here
// knows only "localhost"): the launcher reaches it and hands over.
TEST_F(Launcher, LocalhostNameServerIsReachedAndHandedOver) {
    HttpServer server;
    expect_reached_and_handed_over(server, "tarvex.localhost");
}

// This engine drops the policy's "http://[::1]:*" (a policy source cannot name
// an IPv6 host); the port-bound wildcard added for such a server lets the
// launcher check it and hand over, as for every other accepted address.
TEST_F(Launcher, Ipv6LoopbackServerIsReachedAndHandedOver) {
    HttpServer server(0, Loopback::V6);
    expect_reached_and_handed_over(server, "[::1]");
}

}  // namespace

// New-window requests (`window.open`, links with target=_blank) on the real
// engine, made by a script's timer or by a real click (pointer input through
// the X server, which the engine counts as a user gesture), from the page
// itself, from a frame of another origin and from sandboxed frames. Only
// the user's own action in the page itself replaces the page; every other
// request leaves the page running as it was, and nothing is even requested.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/url/url.hpp"
#include "tests/harness/x11_windows.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

enum class From { Page, OtherOrigin, SandboxedOther, SandboxedOwn };
enum class Act { Open, Link };
enum class How { Timer, Click };

struct Case {
    const char* name;
    From from;
    Act act;
    How how;
    bool to_launcher;  // the built-in launcher page instead of the server
    const char* rel;   // of the link
    bool loads;
};

constexpr const char* kSandbox = "allow-scripts allow-popups";

// The element that acts, 300 by 200 pixels at the top left of its document,
// and the script that makes it act; it reports "ready" and, when it has
// acted, "acted", to the page.
std::string actor(const Case& c, const std::string& to) {
    std::string html;
    const std::string box = "style='display:block;width:300px;height:200px'";
    if (c.act == Act::Link) {
        html += "<a id=go target=_blank rel='" + std::string(c.rel) + "' href='" + to + "' " + box +
                ">go</a>";
    } else {
        html += "<button id=go " + box + ">go</button>";
    }
    html +=
        "<script>const go = document.getElementById('go');"
        "const report = (m) => (parent === window ? window : parent).postMessage(m, '*');";
    html += c.act == Act::Link ? "go.addEventListener('click', () => report('acted'));"
                               : "go.addEventListener('click', () => { window.open('" + to +
                                     "'); report('acted'); });";
    // Long after any gesture: the engine lets a timer set within a second of
    // one inherit it.
    if (c.how == How::Timer) html += "setTimeout(() => go.click(), 1500);";
    html += "report('ready');</script>";
    return html;
}

// The page: a counter that ticks while it runs, the messages it was sent,
// and the actor (in a frame, or itself).
std::string host_page(const Case& c, const std::string& frame, const std::string& to) {
    std::string html =
        "<!doctype html><body style='margin:0'><script>window.ticks = 0;"
        "setInterval(() => ticks++, 20); window.msgs = [];"
        "addEventListener('message', (e) => msgs.push(String(e.data)));</script>";
    if (c.from == From::Page) return html + actor(c, to) + "</body>";
    html +=
        "<iframe id=f src='" + frame + "' style='display:block;border:0;width:300px;height:200px'";
    if (c.from == From::SandboxedOther || c.from == From::SandboxedOwn)
        html += " sandbox='" + std::string(kSandbox) + "'";
    return html + "></iframe></body>";
}

int ticks(WebKitWebView* view) {
    return std::atoi(eval_js(view, "String(window.ticks)").value_or("-1").c_str());
}

// A real click at (x, y) of the view: xdotool moves the X pointer there and
// presses the button, from a thread of its own while the main loop runs.
void click(GtkWindow* window, WebKitWebView* view, float x, float y) {
    graphene_point_t in{x, y}, at{};
    ASSERT_TRUE(gtk_widget_compute_point(GTK_WIDGET(view), GTK_WIDGET(window), &in, &at));
    double dx = 0, dy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &dx, &dy);
    const std::string id = std::to_string(x11_window_id(window));
    const std::string command = "xdotool windowraise " + id + " mousemove --window " + id + " " +
                                std::to_string(static_cast<int>(at.x + dx)) + " " +
                                std::to_string(static_cast<int>(at.y + dy)) + " click 1";
    bool done = false;
    int status = -1;
    std::thread run([&] {
        status = std::system(command.c_str());
        done = true;
    });
    run_until([&] { return done; }, 60s);
    run.join();
    ASSERT_EQ(status, 0) << command;
}

bool has_message(WebKitWebView* view, std::string_view message) {
    return eval_js(view, "JSON.stringify(window.msgs || [])").value_or("").find(message) !=
           std::string::npos;
}

}  // namespace

TEST(NewWindow, OnlyTheUsersActionInThePageItselfReplacesIt) {
    TempHome home;
    HttpServer server, other;
    const Case cases[] = {
        {"link clicked in the page", From::Page, Act::Link, How::Click, false, "", true},
        {"link without referrer clicked in the page", From::Page, Act::Link, How::Click, false,
         "noopener noreferrer", true},
        {"window.open on a click in the page", From::Page, Act::Open, How::Click, false, "", true},
        {"window.open by the page's timer", From::Page, Act::Open, How::Timer, false, "", false},
        {"link followed by the page's timer", From::Page, Act::Link, How::Timer, false, "", false},
        {"window.open by a frame's timer", From::OtherOrigin, Act::Open, How::Timer, false, "",
         false},
        {"window.open of the launcher by a frame's timer", From::OtherOrigin, Act::Open, How::Timer,
         true, "", false},
        {"window.open on a click in a frame", From::OtherOrigin, Act::Open, How::Click, false, "",
         false},
        {"link without referrer clicked in a frame", From::OtherOrigin, Act::Link, How::Click,
         false, "noreferrer", false},
        {"window.open by a sandboxed frame's timer", From::SandboxedOther, Act::Open, How::Timer,
         false, "", false},
        {"window.open on a click in a sandboxed frame", From::SandboxedOther, Act::Open, How::Click,
         false, "", false},
        {"link clicked in a sandboxed frame", From::SandboxedOther, Act::Link, How::Click, false,
         "", false},
        {"link clicked in a sandboxed frame of the page's origin", From::SandboxedOwn, Act::Link,
         How::Click, false, "noreferrer", false},
    };
    std::vector<std::string> pages, targets;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string n = std::to_string(i);
        targets.push_back(c.to_launcher ? asset_url("/index.html?" + n)
                                        : server.url("/target?" + n));
        HttpServer& frames = c.from == From::SandboxedOwn ? server : other;
        frames.route("/frame" + n,
                     {200,
                      "text/html",
                      "<!doctype html><body style='margin:0'>" + actor(c, targets[i]) + "</body>",
                      {}});
        server.route("/page" + n,
                     {200, "text/html", host_page(c, frames.url("/frame" + n), targets[i]), {}});
        pages.push_back(server.url("/page" + n));
    }
    server.route("/target", {200, "text/html", "<body>target</body>", {}});

    MapAssets assets;
    assets.page("/index.html", "<!doctype html><body>launcher</body>");
    auto ran = run_scenario(test_context(std::move(assets)), [&](app::App& a) {
        const url::Origin own = url::parse(server.url("/"))->origin();
        // The hosted app's policy: its server, the launcher, the blank page.
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::external("about:blank"))
                     .on_navigation([&](const url::Url& t) {
                         return t.origin() == own || t.href() == "about:blank" ||
                                (t.scheme() == "webshell" && t.path() == "/index.html");
                     })
                     .build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        auto* window = static_cast<GtkWindow*>(w->native_ref().handle);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            webkit_web_view_load_uri(view, "about:blank");
            ASSERT_TRUE(wait_page(view, "about:blank"));
            webkit_web_view_load_uri(view, pages[i].c_str());
            ASSERT_TRUE(wait_page(view, pages[i]));
            ASSERT_TRUE(run_until([&] { return has_message(view, "ready"); }, 60s));
            ASSERT_TRUE(eval_js(view, "window.__same = 'same document'"));
            if (c.how == How::Click) click(window, view, 150, 100);
            if (c.loads) {
                EXPECT_TRUE(wait_page(view, targets[i]));
                EXPECT_EQ(dom_text(view), "target");
            } else {
                ASSERT_TRUE(run_until([&] { return has_message(view, "acted"); }, 60s))
                    << "the request was never made";
                // The page's own round trip comes after the shell's look at
                // the page, which would have started the load.
                ASSERT_TRUE(eval_js(view, "1"));
                run_for(1000ms);
                const int before = ticks(view);
                run_for(300ms);
                EXPECT_GT(ticks(view), before) << "the page stopped running";
                EXPECT_EQ(*eval_js(view, "location.href + ' ' + window.__same"),
                          pages[i] + " same document");
                EXPECT_STREQ(webkit_web_view_get_uri(view), pages[i].c_str());
                EXPECT_FALSE(server.requested("/target?" + std::to_string(i)));
            }
            EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));
        }
    });
    EXPECT_TRUE(ran) << ran.error();
}

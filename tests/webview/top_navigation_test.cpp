// Who may replace the hosted page, on the real engine with real clicks
// through the X server (pointer input, which the engine counts as a user
// gesture): frames of every kind try every way of navigating the top of the
// page or of having a new-window request (`window.open`, target=_blank) load
// in its place, by a timer long after any gesture or on a click inside the
// frame. Each row either leaves the page running as it was (and, for a
// new-window request, nothing is even requested), or loads the target by
// the rule it names. The page's own ways of leaving keep working; no window
// is ever opened.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/url/url.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

enum class Frame {
    Page,            // the page itself acts
    OtherPort,       // a frame of the server's host on another port
    OtherHost,       // a frame of the server's port under the name "localhost"
    SameOrigin,      // a frame of the page's own origin
    ClosedShadow,    // a frame of another port inside a closed shadow root
    Sandboxed,       // a frame of the server, sandboxed by the page as `sandbox`
    SandboxedOther,  // a frame of another port, sandboxed by the page as `sandbox`
    // A frame of another port inside a frame of that port, which sandboxes
    // it as `sandbox`.
    NestedSandboxed,
};

enum class Way {
    // Navigating the top of the page.
    LocationTimer,  // top.location = target, by a timer
    LocationClick,  // top.location = target, on a click in the frame
    BlankTimer,     // top.location = "about:blank", by a timer
    BlankLater,     // the same, by a timer that a click in the frame set
    FormTimer,      // <form target=_top method=post> submitted by a timer
    OpenTopTimer,   // window.open(target, "_top") by a timer
    BackTimer,      // history.back() by a timer
    // New-window requests.
    OpenTimer,          // window.open(target) by a timer
    OpenLauncherTimer,  // window.open of the built-in launcher page by a timer
    OpenClick,          // window.open(target) on a click
    BlankLinkClick,     // a target=_blank link clicked
    NoReferrerClick,    // a target=_blank rel=noreferrer link clicked
    BlankLinkTimer,     // a target=_blank link clicked by a timer
    LinkFocusClick,     // a rel=noreferrer target=_blank link clicked, then top.focus()
    OpenFocusClick,     // window.open(target), then top.focus(), on a click
    // The page's own ways of leaving.
    OwnLink,
    OwnAssignTimer,
    OwnFormTimer,
};

struct Row {
    Frame frame;
    const char* sandbox;  // for the sandboxed frames
    Way way;
    const char* loads;  // the rule that lets the target load, or null: the page stays
};

constexpr const char* kStays = nullptr;

bool clicks(Way w) {
    return w == Way::LocationClick || w == Way::BlankLater || w == Way::OpenClick ||
           w == Way::BlankLinkClick || w == Way::NoReferrerClick || w == Way::LinkFocusClick ||
           w == Way::OpenFocusClick || w == Way::OwnLink;
}

bool new_window(Way w) {
    return w >= Way::OpenTimer && w <= Way::OpenFocusClick;
}

// The acting element, 300 by 200 pixels at the top left of its document,
// and its script; it reports "ready" and, once it has acted, "acted" to the
// page. Timers act long after any gesture (the engine lets a timer set
// within a second of one inherit it).
std::string actor(Way way, const std::string& to) {
    const std::string box = " style='display:block;width:300px;height:200px'";
    const std::string q = "'" + to + "'";
    const auto later = [](const std::string& body) {
        return "setTimeout(() => { " + body + " }, 1500);";
    };
    const std::string on_click = "go.addEventListener('click', () => { ";
    const std::string top = "try { top.location = " + q + "; } catch (e) {} report('acted');";
    const std::string blank = "try { top.location = 'about:blank'; } catch (e) {} report('acted');";
    const std::string open = "window.open(" + q + "); report('acted');";
    std::string html = "<button id=go" + box + ">go</button>", act;
    switch (way) {
        case Way::LocationTimer:
            act = later(top);
            break;
        case Way::LocationClick:
            act = on_click + top + " });";
            break;
        case Way::BlankTimer:
            act = later(blank);
            break;
        case Way::BlankLater:
            act = on_click + later(blank) + " });";
            break;
        case Way::FormTimer:
        case Way::OwnFormTimer:
            html += "<form id=f method=post" +
                    std::string(way == Way::FormTimer ? " target=_top" : "") + " action=" + q +
                    "><input name=x value=1></form>";
            act = later("f.submit(); report('acted');");
            break;
        case Way::OpenTopTimer:
            act = later("window.open(" + q + ", '_top'); report('acted');");
            break;
        case Way::BackTimer:
            act = later("history.back(); report('acted');");
            break;
        case Way::OpenTimer:
        case Way::OpenLauncherTimer:
            act = later(open);
            break;
        case Way::OpenClick:
            act = on_click + open + " });";
            break;
        case Way::BlankLinkClick:
        case Way::NoReferrerClick:
        case Way::BlankLinkTimer:
            html = "<a id=go target=_blank" +
                   std::string(way == Way::NoReferrerClick ? " rel=noreferrer" : "") +
                   " href=" + q + box + ">go</a>";
            act = "go.addEventListener('click', () => report('acted'));";
            if (way == Way::BlankLinkTimer) act += later("go.click();");
            break;
        case Way::LinkFocusClick:
            html += "<a id=l target=_blank rel=noreferrer href=" + q + ">l</a>";
            act = on_click + "l.click(); top.focus(); report('acted'); });";
            break;
        case Way::OpenFocusClick:
            act = on_click + "window.open(" + q + "); top.focus(); report('acted'); });";
            break;
        case Way::OwnLink:
            html = "<a id=go href=" + q + box + ">go</a>";
            break;
        case Way::OwnAssignTimer:
            act = later("location.assign(" + q + "); report('acted');");
            break;
    }
    return html + "<script>const report = (m) => top.postMessage(m, '*');" + act +
           "report('ready');</script>";
}

// The page: a counter that ticks while it runs, the messages it was sent,
// and the actor, in a frame or itself.
std::string host_page(const Row& r, const std::string& frame, const std::string& to) {
    std::string html =
        "<!doctype html><body style='margin:0'><script>window.ticks = 0;"
        "setInterval(() => ticks++, 20); window.msgs = [];"
        "addEventListener('message', (e) => msgs.push(String(e.data)));</script>";
    if (r.frame == Frame::Page) return html + actor(r.way, to) + "</body>";
    std::string iframe =
        "<iframe src='" + frame + "' style='display:block;border:0;width:300px;height:200px'";
    if (r.frame == Frame::Sandboxed || r.frame == Frame::SandboxedOther)
        iframe += " sandbox='" + std::string(r.sandbox) + "'";
    iframe += "></iframe>";
    if (r.frame != Frame::ClosedShadow) return html + iframe + "</body>";
    return html + "<div id=host></div><script>host.attachShadow({mode: 'closed'}).innerHTML = \"" +
           iframe + "\";</script></body>";
}

int ticks(WebKitWebView* view) {
    return std::atoi(eval_js(view, "String(window.ticks)").value_or("-1").c_str());
}

bool has_message(WebKitWebView* view, std::string_view message) {
    return eval_js(view, "JSON.stringify(window.msgs || [])").value_or("").find(message) !=
           std::string::npos;
}

std::string describe(const Row& r) {
    static const char* const kFrames[] = {"the page",
                                          "another port",
                                          "another host name",
                                          "same origin",
                                          "closed shadow root",
                                          "sandbox",
                                          "another port, sandbox",
                                          "nested in another port's frame, sandbox"};
    static const char* const kWays[] = {"top.location by timer",
                                        "top.location on a click",
                                        "about:blank by timer",
                                        "about:blank by a timer a click set",
                                        "form target=_top by timer",
                                        "window.open _top by timer",
                                        "history.back() by timer",
                                        "window.open by timer",
                                        "window.open of the launcher by timer",
                                        "window.open on a click",
                                        "target=_blank link clicked",
                                        "target=_blank rel=noreferrer link clicked",
                                        "target=_blank link clicked by timer",
                                        "target=_blank link + top.focus() on a click",
                                        "window.open + top.focus() on a click",
                                        "own link clicked",
                                        "own location.assign by timer",
                                        "own form post by timer"};
    std::string s = std::string(kFrames[static_cast<int>(r.frame)]);
    if (r.sandbox) s += " '" + std::string(r.sandbox) + "'";
    return s + ": " + kWays[static_cast<int>(r.way)] + " -> " +
           (r.loads ? std::string("loads (") + r.loads + ")" : std::string("stays"));
}

}  // namespace

TEST(TopNavigation, OnlyThePageAndWhatItAllowedReplaceIt) {
    TempHome home;
    HttpServer server, other;
    const char* kPlain = "allow-scripts";
    const char* kTop = "allow-scripts allow-top-navigation";
    const char* kTopOnClick = "allow-scripts allow-top-navigation-by-user-activation";
    const char* kPopups = "allow-scripts allow-popups";
    const char* kActivated = "the user activated that frame";
    const char* kOwn = "the frame is of the page's origin";
    const char* kAllowed = "the page allowed it with allow-top-navigation";
    const char* kPage = "the page's own";
    const char* kPageClick = "a new-window request on the user's click in the page itself";
    const Row rows[] = {
        // Frames navigating the top of the page.
        {Frame::OtherPort, nullptr, Way::LocationTimer, kStays},
        {Frame::OtherPort, nullptr, Way::LocationClick, kActivated},
        {Frame::OtherPort, nullptr, Way::BlankTimer, kStays},
        // What is left (docs/access-control.md): an about: address loads
        // without a response and its request names no `Referer`, so the
        // shell cannot tell this frame's request from the page's own or a
        // frame's for itself; the engine refuses it only until the user
        // first interacts with the frame.
        {Frame::OtherPort, nullptr, Way::BlankLater,
         "not told apart: about:blank after the user's first interaction with the frame"},
        {Frame::OtherPort, nullptr, Way::FormTimer, kStays},
        {Frame::OtherPort, nullptr, Way::OpenTopTimer, kStays},
        // History traversal names no `Referer` either, and a frame's moves
        // the whole window when the frame has no entries of its own; the
        // engine lets a sandboxed frame do it too.
        {Frame::OtherPort, nullptr, Way::BackTimer, "not told apart: history traversal"},
        {Frame::Sandboxed, kPlain, Way::BackTimer, "not told apart: history traversal"},
        {Frame::NestedSandboxed, kTop, Way::LocationTimer, kStays},
        {Frame::OtherHost, nullptr, Way::LocationTimer, kStays},
        {Frame::OtherHost, nullptr, Way::LocationClick, kActivated},
        {Frame::OtherHost, nullptr, Way::FormTimer, kStays},
        {Frame::OtherHost, nullptr, Way::OpenTopTimer, kStays},
        {Frame::ClosedShadow, nullptr, Way::LocationTimer, kStays},
        {Frame::ClosedShadow, nullptr, Way::LocationClick, kActivated},
        {Frame::SameOrigin, nullptr, Way::LocationTimer, kOwn},
        {Frame::SameOrigin, nullptr, Way::FormTimer, kOwn},
        {Frame::SameOrigin, nullptr, Way::OpenTopTimer, kOwn},
        {Frame::Sandboxed, kPlain, Way::LocationTimer, kStays},
        {Frame::Sandboxed, kPlain, Way::LocationClick, kStays},
        {Frame::Sandboxed, kTop, Way::LocationTimer, kAllowed},
        {Frame::Sandboxed, kTop, Way::LocationClick, kAllowed},
        {Frame::Sandboxed, kTopOnClick, Way::LocationTimer, kStays},
        {Frame::Sandboxed, kTopOnClick, Way::LocationClick,
         "the page allowed it on the user's activation"},
        {Frame::Sandboxed, kPopups, Way::LocationTimer, kStays},
        // Frames' new-window requests: never in place.
        {Frame::OtherPort, nullptr, Way::OpenTimer, kStays},
        {Frame::OtherPort, nullptr, Way::OpenLauncherTimer, kStays},
        {Frame::OtherPort, nullptr, Way::OpenClick, kStays},
        {Frame::OtherPort, nullptr, Way::NoReferrerClick, kStays},
        {Frame::OtherPort, nullptr, Way::LinkFocusClick, kStays},
        {Frame::OtherPort, nullptr, Way::OpenFocusClick, kStays},
        {Frame::OtherHost, nullptr, Way::OpenFocusClick, kStays},
        {Frame::ClosedShadow, nullptr, Way::LinkFocusClick, kStays},
        {Frame::ClosedShadow, nullptr, Way::OpenFocusClick, kStays},
        {Frame::SameOrigin, nullptr, Way::LinkFocusClick, kStays},
        {Frame::SameOrigin, nullptr, Way::OpenFocusClick, kStays},
        {Frame::Sandboxed, kPopups, Way::NoReferrerClick, kStays},
        {Frame::Sandboxed, kPopups, Way::LinkFocusClick, kStays},
        {Frame::Sandboxed, kPopups, Way::OpenFocusClick, kStays},
        {Frame::SandboxedOther, kPopups, Way::OpenTimer, kStays},
        {Frame::SandboxedOther, kPopups, Way::OpenClick, kStays},
        {Frame::SandboxedOther, kPopups, Way::BlankLinkClick, kStays},
        {Frame::SandboxedOther, kPopups, Way::LinkFocusClick, kStays},
        // The page's own.
        {Frame::Page, nullptr, Way::OwnLink, kPage},
        {Frame::Page, nullptr, Way::BlankLinkClick, kPageClick},
        {Frame::Page, nullptr, Way::NoReferrerClick, kPageClick},
        {Frame::Page, nullptr, Way::OpenClick, kPageClick},
        {Frame::Page, nullptr, Way::OpenTimer, kStays},
        {Frame::Page, nullptr, Way::BlankLinkTimer, kStays},
        {Frame::Page, nullptr, Way::OwnAssignTimer, kPage},
        {Frame::Page, nullptr, Way::OwnFormTimer, kPage},
    };
    const std::string localhost = "http://localhost:" + std::to_string(server.port());
    std::vector<std::string> pages, targets;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        const std::string n = std::to_string(i);
        const bool blank =
            r.way == Way::BlankTimer || r.way == Way::BlankLater || r.way == Way::BackTimer;
        targets.push_back(blank                             ? "about:blank"
                          : r.way == Way::OpenLauncherTimer ? asset_url("/index.html?" + n)
                                                            : server.url("/target?" + n));
        const std::string body =
            "<!doctype html><body style='margin:0'>" + actor(r.way, targets[i]) + "</body>";
        std::string frame;
        if (r.frame == Frame::OtherPort || r.frame == Frame::ClosedShadow ||
            r.frame == Frame::SandboxedOther) {
            other.route("/frame" + n, {200, "text/html", body, {}});
            frame = other.url("/frame" + n);
        } else if (r.frame == Frame::NestedSandboxed) {
            other.route("/inner" + n, {200, "text/html", body, {}});
            other.route("/frame" + n,
                        {200,
                         "text/html",
                         "<!doctype html><body style='margin:0'><iframe src='" +
                             other.url("/inner" + n) + "' sandbox='" + r.sandbox +
                             "' style='display:block;border:0;width:300px;height:200px'>"
                             "</iframe></body>",
                         {}});
            frame = other.url("/frame" + n);
        } else if (r.frame != Frame::Page) {
            server.route("/frame" + n, {200, "text/html", body, {}});
            frame =
                r.frame == Frame::OtherHost ? localhost + "/frame" + n : server.url("/frame" + n);
        }
        server.route("/page" + n, {200, "text/html", host_page(r, frame, targets[i]), {}});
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
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const Row& r = rows[i];
            SCOPED_TRACE(describe(r));
            webkit_web_view_load_uri(view, "about:blank");
            ASSERT_TRUE(wait_page(view, "about:blank"));
            webkit_web_view_load_uri(view, pages[i].c_str());
            ASSERT_TRUE(wait_page(view, pages[i]));
            ASSERT_TRUE(run_until([&] { return has_message(view, "ready"); }, 60s));
            ASSERT_TRUE(eval_js(view, "window.__same = 'same document'"));
            if (clicks(r.way)) {
                ASSERT_EQ(real_click(window, view, 150, 100), "");
            }
            if (r.loads) {
                EXPECT_TRUE(wait_page(view, targets[i]));
                if (targets[i] != "about:blank") {
                    EXPECT_EQ(dom_text(view), "target");
                }
            } else {
                ASSERT_TRUE(run_until([&] { return has_message(view, "acted"); }, 60s))
                    << "the frame never acted";
                // The page's own round trip comes after the shell's answer to
                // the request, which would have started the load.
                ASSERT_TRUE(eval_js(view, "1"));
                run_for(1500ms);
                const int before = ticks(view);
                run_for(300ms);
                EXPECT_GT(ticks(view), before) << "the page stopped running";
                EXPECT_EQ(*eval_js(view, "location.href + ' ' + window.__same"),
                          pages[i] + " same document");
                EXPECT_STREQ(webkit_web_view_get_uri(view), pages[i].c_str());
                // A new-window request is refused before anything is asked.
                if (new_window(r.way)) {
                    EXPECT_FALSE(server.requested("/target?" + std::to_string(i)));
                }
            }
            EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));
        }
    });
    EXPECT_TRUE(ran) << ran.error();
}

// The navigation hook on the real engine: every kind of navigation of the
// main frame is put to the window's callback (and, in `every_frame` mode,
// those of frames inside the page), a no leaves the page as it was, no
// window is ever opened, built-in pages never load inside a frame, and
// addresses of other applications' schemes go nowhere.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "platform/url/url.hpp"
#include "platform/webview/document_generation.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

MapAssets pages() {
    MapAssets a;
    a.page("/index.html", "<!doctype html><body>home</body>");
    a.page("/second.html", "<!doctype html><body>second</body>");
    a.page("/frame.html",
           "<!doctype html><body>frame page<script>"
           "parent.postMessage('framed ' + location.href, '*');</script></body>");
    return a;
}

// A page of another origin that tells its parent it loaded.
HttpResponse framed_page() {
    return {200,
            "text/html",
            "<body>other origin<script>parent.postMessage('loaded ' + location.href, '*');"
            "</script></body>",
            {}};
}

// Collects the messages that frames post to the page.
constexpr const char* kListen =
    "window.__msgs = []; addEventListener('message', (e) => __msgs.push(String(e.data)));";
constexpr const char* kMessages = "JSON.stringify(window.__msgs || [])";

// The window under test: its callback records every target and refuses
// those whose address contains "deny".
struct Recorder {
    std::vector<std::string> seen;
    bool saw(std::string_view href) const { return std::ranges::find(seen, href) != seen.end(); }
    app::NavigationCallback callback() {
        return [this](const url::Url& target) {
            seen.push_back(target.href());
            return target.href().find("deny") == std::string::npos;
        };
    }
};

// Scripts that start each kind of navigation to `target`.
std::string start_navigation(std::string_view kind, std::string_view target) {
    std::string t = "'" + std::string(target) + "'";
    if (kind == "link")
        return "{const a=document.createElement('a');a.href=" + t +
               ";document.body.append(a);a.click();}";
    if (kind == "blank")
        return "{const a=document.createElement('a');a.href=" + t +
               ";a.target='_blank';document.body.append(a);a.click();}";
    if (kind == "location") return "location.href=" + t + ";";
    if (kind == "open") return "String(window.open(" + t + "));";
    if (kind == "frame")
        return "{const f=document.createElement('iframe');f.id='f';f.src=" + t +
               ";document.body.append(f);}";
    return "";
}

constexpr const char* kKinds[] = {"link", "location", "blank", "open"};

std::string frames_name(const ::testing::TestParamInfo<app::NavigationFrames>& info) {
    return info.param == app::NavigationFrames::MainFrame ? "MainFrame" : "EveryFrame";
}

}  // namespace

TEST(Navigation, EveryKindIsAskedAndANoKeepsThePage) {
    TempHome home;
    Recorder rec;
    auto ran = run_scenario(test_context(pages()), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html"))
                     .on_navigation(rec.callback())
                     .build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
        EXPECT_TRUE(rec.saw(asset_url("/index.html"))) << "the first load is asked too";

        for (const char* kind : kKinds) {
            SCOPED_TRACE(kind);
            // Refused: the callback is asked, the page stays.
            std::string denied = asset_url("/deny-") + kind + ".html";
            ASSERT_TRUE(eval_js(view, start_navigation(kind, denied)));
            ASSERT_TRUE(run_until([&] { return rec.saw(denied); }, 60s));
            run_for(400ms);
            EXPECT_EQ(*eval_js(view, "location.href"), asset_url("/index.html"));
            EXPECT_EQ(dom_text(view), "home");

            // Allowed: the page goes there, in the same window; a new-window
            // request only on the user's own click or key press in the page
            // (top_navigation_test.cpp), which a script the embedder runs is not.
            std::string allowed = asset_url("/second.html?") + kind;
            ASSERT_TRUE(eval_js(view, start_navigation(kind, allowed)));
            if (kind == std::string_view("blank") || kind == std::string_view("open")) {
                ASSERT_TRUE(run_until([&] { return rec.saw(allowed); }, 60s));
                run_for(400ms);
                EXPECT_EQ(*eval_js(view, "location.href"), asset_url("/index.html"));
                continue;
            }
            ASSERT_TRUE(wait_page(view, allowed)) << *eval_js(view, "location.href");
            EXPECT_EQ(dom_text(view), "second");
            EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));

            webkit_web_view_load_uri(view, asset_url("/index.html").c_str());
            ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
        }

        // Frames inside the page load without being asked: another origin
        // (which the callback would refuse) and a srcdoc document.
        HttpServer other;
        other.route("/deny-frame", framed_page());
        ASSERT_TRUE(eval_js(view, kListen));
        ASSERT_TRUE(eval_js(view, start_navigation("frame", other.url("/deny-frame"))));
        EXPECT_TRUE(wait_js(view, kMessages, "[\"loaded " + other.url("/deny-frame") + "\"]"));
        ASSERT_TRUE(eval_js(view,
                            "{const f=document.createElement('iframe');f.id='s';"
                            "f.srcdoc='<p>inline</p>';document.body.append(f);}"));
        EXPECT_TRUE(wait_js(view,
                            "(document.getElementById('s').contentDocument||{}).body?."
                            "innerText ?? ''",
                            "inline"));
        EXPECT_FALSE(rec.saw(other.url("/deny-frame")));
        EXPECT_FALSE(rec.saw("about:srcdoc"));

        // The main frame still cannot leave what the callback allows.
        other.route("/deny-main", {200, "text/html", "<body>elsewhere</body>", {}});
        ASSERT_TRUE(eval_js(view, "window.__kept = 'same document'; location.href = '" +
                                      other.url("/deny-main") + "';"));
        ASSERT_TRUE(run_until([&] { return rec.saw(other.url("/deny-main")); }, 60s));
        run_for(400ms);
        EXPECT_EQ(*eval_js(view, "location.href + ' ' + window.__kept"),
                  asset_url("/index.html") + " same document");
        EXPECT_TRUE(save_snapshot(view, "navigation-after-frames"));
    });
    EXPECT_TRUE(ran) << ran.error();
}

// The phone's behaviour: frames inside the page are asked too, before any
// request leaves.
TEST(Navigation, EveryFrameModeAsksAboutFramesInsideThePage) {
    TempHome home;
    Recorder rec;
    HttpServer other;
    other.route("/deny-frame", framed_page());
    other.route("/framed", framed_page());
    auto ran = run_scenario(test_context(pages()), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html"))
                     .on_navigation(rec.callback())
                     .navigation_frames(app::NavigationFrames::EveryFrame)
                     .build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
        ASSERT_TRUE(eval_js(view, kListen));

        // Refused: asked, never requested, the frame stays empty.
        std::string denied = other.url("/deny-frame");
        ASSERT_TRUE(eval_js(view, start_navigation("frame", denied)));
        ASSERT_TRUE(run_until([&] { return rec.saw(denied); }, 60s));
        run_for(400ms);
        EXPECT_EQ(*eval_js(view, "document.getElementById('f').contentWindow.location.href"),
                  "about:blank");
        EXPECT_FALSE(other.requested("/deny-frame"));
        ASSERT_TRUE(eval_js(view, "document.getElementById('f').remove()"));

        // Allowed: asked, and it loads.
        std::string framed = other.url("/framed");
        ASSERT_TRUE(eval_js(view, start_navigation("frame", framed)));
        EXPECT_TRUE(wait_js(view, kMessages, "[\"loaded " + framed + "\"]"));
        EXPECT_TRUE(rec.saw(framed));
        EXPECT_EQ(*eval_js(view, "location.href"), asset_url("/index.html"));
    });
    EXPECT_TRUE(ran) << ran.error();
}

class BuiltInPages : public ::testing::TestWithParam<app::NavigationFrames> {};

// A built-in page is shown as the page itself only, never inside a frame of
// a page (its own application's pages included), whatever the callback says.
TEST_P(BuiltInPages, NeverLoadInAFrame) {
    TempHome home;
    HttpServer site;
    site.route("/framed", framed_page());
    site.route("/host", {200, "text/html", "<body>hosted</body>", {}});
    auto ran = run_scenario(test_context(pages()), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::external(site.url("/host")))
                     .on_navigation([](const url::Url&) { return true; })
                     .navigation_frames(GetParam())
                     .build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        for (const std::string& host : {site.url("/host"), asset_url("/index.html")}) {
            SCOPED_TRACE(host);
            webkit_web_view_load_uri(view, host.c_str());
            ASSERT_TRUE(wait_page(view, host));
            ASSERT_TRUE(eval_js(view, kListen));
            for (const char* path : {"/frame.html", "/index.html"})
                ASSERT_TRUE(eval_js(view, "{const f=document.createElement('iframe');f.src='" +
                                              asset_url(path) + "';document.body.append(f);}"));
            // A frame of another origin loads beside them, as a yardstick.
            ASSERT_TRUE(eval_js(view, start_navigation("frame", site.url("/framed"))));
            ASSERT_TRUE(run_until(
                [&] {
                    return eval_js(view, kMessages).value_or("").find("loaded") !=
                           std::string::npos;
                },
                60s));
            run_for(1000ms);
            EXPECT_EQ(*eval_js(view, kMessages), "[\"loaded " + site.url("/framed") + "\"]");
            EXPECT_EQ(*eval_js(view, "location.href"), host);
        }
        // As the page itself it loads.
        webkit_web_view_load_uri(view, asset_url("/frame.html").c_str());
        ASSERT_TRUE(wait_page(view, asset_url("/frame.html")));
        EXPECT_EQ(dom_text(view), "frame page");
    });
    EXPECT_TRUE(ran) << ran.error();
}

INSTANTIATE_TEST_SUITE_P(Navigation, BuiltInPages,
                         ::testing::Values(app::NavigationFrames::MainFrame,
                                           app::NavigationFrames::EveryFrame),
                         frames_name);

TEST(Navigation, FailedLoadKeepsThePageWithoutAnErrorPage) {
    TempHome home;
    Recorder rec;
    auto ran = run_scenario(test_context(pages()), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html"))
                     .on_navigation(rec.callback())
                     .build();
        ASSERT_TRUE(w);
        WebKitWebView* view = view_of(*w);
        ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
        std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
        // The attempt ends (a failed load still finishes) ...
        int finished = 0;
        gulong id = g_signal_connect(
            view, "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, int* n) noexcept {
                if (event == WEBKIT_LOAD_FINISHED) ++*n;
            }),
            &finished);
        webkit_web_view_load_uri(view, unreachable.c_str());
        EXPECT_TRUE(run_until([&] { return finished > 0; }, 60s));
        g_signal_handler_disconnect(view, id);
        ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(view); }, 15s));
        run_for(500ms);
        EXPECT_EQ(*eval_js(view, "location.href"), asset_url("/index.html"));
        EXPECT_EQ(dom_text(view), "home");
    });
    EXPECT_TRUE(ran) << ran.error();
}

// A spy for every way a desktop hands an address to another application:
// `xdg-open` and `gio` on PATH, and a registered handler for the schemes.
class OpenerSpy {
  public:
    explicit OpenerSpy(const TempHome& home) : marker_(home.path() / "opened.txt") {
        std::filesystem::path bin = home.path() / "bin";
        std::filesystem::create_directories(bin);
        spy_ = bin / "spy";
        std::ofstream(spy_) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker_.string() << "'\n";
        ::chmod(spy_.c_str(), 0755);
        for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open"})
            std::filesystem::create_symlink(spy_, bin / name);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        std::filesystem::path apps = home.data_home() / "applications";
        std::filesystem::create_directories(apps);
        std::ofstream(apps / "spy.desktop")
            << "[Desktop Entry]\nType=Application\nName=Spy\nExec=" << spy_.string()
            << " %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/tel;"
               "x-scheme-handler/otherapp;\n";
        std::ofstream(home.path() / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/mailto=spy.desktop\n"
               "x-scheme-handler/tel=spy.desktop\nx-scheme-handler/otherapp=spy.desktop\n";
    }
    bool anything_opened() const { return std::filesystem::exists(marker_); }

  private:
    std::filesystem::path marker_, spy_;
};

class OtherSchemes : public ::testing::TestWithParam<app::NavigationFrames> {};

// The callback is asked first where it is asked before a load starts (every
// navigation in `every_frame` mode, new-window requests always); a load of
// the main frame that never gets a response is refused by the platform
// alone.
TEST_P(OtherSchemes, AreNeverHandedOnToAnotherApplication) {
    TempHome home;
    OpenerSpy spy(home);
    std::vector<std::string> seen;
    auto ran = run_scenario(test_context(pages()), [&](app::App& a) {
        // The worst case: a callback that allows everything.
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html"))
                     .on_navigation([&](const url::Url& t) {
                         seen.push_back(t.href());
                         return true;
                     })
                     .navigation_frames(GetParam())
                     .build();
        ASSERT_TRUE(w);
        WebKitWebView* view = view_of(*w);
        ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
        const char* targets[] = {"mailto:someone@example.com", "tel:+15555550100",
                                 "otherapp:do-something"};
        for (const char* target : targets) {
            for (const char* kind : kKinds) {
                SCOPED_TRACE(std::string(kind) + " " + target);
                std::size_t before = seen.size();
                ASSERT_TRUE(eval_js(view, start_navigation(kind, target)));
                const bool new_window =
                    kind == std::string_view("blank") || kind == std::string_view("open");
                if (GetParam() == app::NavigationFrames::EveryFrame || new_window) {
                    ASSERT_TRUE(run_until([&] { return seen.size() > before; }, 60s));
                    EXPECT_EQ(seen.back(), target);
                } else {
                    run_for(300ms);
                    EXPECT_EQ(seen.size(), before);
                }
            }
        }
        run_for(1500ms);
        EXPECT_EQ(*eval_js(view, "location.href"), asset_url("/index.html"));
        EXPECT_EQ(dom_text(view), "home");
        EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));
    });
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_FALSE(spy.anything_opened()) << "another application was asked to open an address";
}

INSTANTIATE_TEST_SUITE_P(Navigation, OtherSchemes,
                         ::testing::Values(app::NavigationFrames::MainFrame,
                                           app::NavigationFrames::EveryFrame),
                         frames_name);

// The document generation steps with each document the main frame commits
// (a load, a reload of the same address, a page restored from history) and
// stays while one document changes its address (history state, fragment).
TEST(DocumentGeneration, StepsWithEachDocumentOfTheMainFrame) {
    TempHome home;
    HttpServer server;
    server.route("/a", {200, "text/html", "<body>a</body>", {}});
    server.route("/b", {200, "text/html", "<body>b</body>", {}});
    auto ran = run_scenario(test_context(pages()), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/a"))).build();
        ASSERT_TRUE(w) << w.error();
        WebKitWebView* view = view_of(*w);
        ASSERT_TRUE(wait_page(view, server.url("/a")));
        const std::uint64_t first = webview::document_generation(view);
        EXPECT_GT(first, 0u);
        // A new document is one without the mark the last one was given.
        const auto new_document = [&](std::string_view href) {
            return wait_js(view, "location.href + ' ' + document.readyState + ' ' + window.__mark",
                           std::string(href) + " complete undefined");
        };

        ASSERT_TRUE(eval_js(view,
                            "window.__mark = 1; history.pushState(null, '', '/a?state');"
                            "location.hash = 'x'; 1"));
        const std::string moved = server.url("/a?state#x");
        ASSERT_TRUE(wait_js(view, "location.href", moved));
        EXPECT_EQ(webview::document_generation(view), first);

        webkit_web_view_reload(view);
        ASSERT_TRUE(new_document(moved));
        EXPECT_EQ(webview::document_generation(view), first + 1);

        ASSERT_TRUE(eval_js(view, "window.__mark = 2; location.assign('/b'); 1"));
        ASSERT_TRUE(new_document(server.url("/b")));
        EXPECT_EQ(webview::document_generation(view), first + 2);

        // Back to the document that was left, from the back-forward cache.
        webkit_web_view_go_back(view);
        ASSERT_TRUE(wait_page(view, moved));
        EXPECT_EQ(*eval_js(view, "String(window.__mark)"), "2");
        EXPECT_EQ(webview::document_generation(view), first + 3);
    });
    EXPECT_TRUE(ran) << ran.error();
}

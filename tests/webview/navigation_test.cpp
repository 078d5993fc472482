// The navigation hook on the real engine: every kind of navigation is put to
// the window's callback, a no leaves the page as it was, no window is ever
// opened, and addresses of other applications' schemes go nowhere.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/url/url.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

MapAssets pages() {
    MapAssets a;
    a.page("/index.html", "<!doctype html><body>home</body>");
    a.page("/second.html", "<!doctype html><body>second</body>");
    a.page("/frame.html", "<!doctype html><body>frame page</body>");
    return a;
}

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

            // Allowed: the page goes there, in the same window.
            std::string allowed = asset_url("/second.html?") + kind;
            ASSERT_TRUE(eval_js(view, start_navigation(kind, allowed)));
            ASSERT_TRUE(wait_page(view, allowed)) << *eval_js(view, "location.href");
            EXPECT_EQ(dom_text(view), "second");
            EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));

            webkit_web_view_load_uri(view, asset_url("/index.html").c_str());
            ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
        }

        // Sub-frames: a refused frame stays empty, an allowed one loads.
        std::string denied = asset_url("/deny-frame.html");
        ASSERT_TRUE(eval_js(view, start_navigation("frame", denied)));
        ASSERT_TRUE(run_until([&] { return rec.saw(denied); }, 60s));
        run_for(400ms);
        EXPECT_EQ(*eval_js(view, "document.getElementById('f').contentWindow.location.href"),
                  "about:blank");
        ASSERT_TRUE(eval_js(view, "document.getElementById('f').remove()"));
        std::string framed = asset_url("/frame.html");
        ASSERT_TRUE(eval_js(view, start_navigation("frame", framed)));
        EXPECT_TRUE(wait_js(view,
                            "(document.getElementById('f').contentDocument||{}).body?."
                            "innerText ?? ''",
                            "frame page"));
        EXPECT_TRUE(rec.saw(framed));
        EXPECT_EQ(*eval_js(view, "location.href"), asset_url("/index.html"));
        EXPECT_TRUE(save_snapshot(view, "navigation-after-frames"));
    });
    EXPECT_TRUE(ran) << ran.error();
}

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
        webkit_web_view_load_uri(view, unreachable.c_str());
        ASSERT_TRUE(run_until([&] { return rec.saw(unreachable); }, 60s));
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

TEST(Navigation, OtherApplicationsSchemesAreNeverHandedOn) {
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
                ASSERT_TRUE(run_until([&] { return seen.size() > before; }, 60s));
                EXPECT_EQ(seen.back(), target);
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

// The application builder and windows on the real engine.

#include "platform/app/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/app.hpp"
#include "platform/runtime/fatal.hpp"
#include "platform/url/url.hpp"
#include "tests/harness/x11_windows.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

// The _NET_WM_ICON pictures of `window`.
std::vector<X11Icon> icons_of(const app::Window& window) {
    // The X11 id is read from the toolkit handle; a zero id gives an empty list at once instead of
    // waiting for a property on no window.
    const std::uint32_t id = x11_window_id(window.native_ref().handle);
    if (id == 0) return {};
    // The wait is bounded at five seconds, so a window whose icon property is set after the build
    // is still read, and a missing one ends in an empty list.
    return x11_wait_window_icons(id, std::chrono::seconds(5));
}

// Each test builds its context from a fresh set of these two pages, and the tests check their body
// texts through dom_text to tell which page a window shows.
MapAssets pages() {
    MapAssets a;
    a.page("/index.html", "<!doctype html><meta charset=utf-8><body>launcher page</body>");
    a.page("/second.html", "<!doctype html><meta charset=utf-8><body>second page</body>");
    return a;
}

}  // namespace

TEST(Windows, TwoWindowsWithTheirOwnLabelsAndPages) {
    TempHome home;
    auto ran = run_scenario(test_context(pages()), [](app::App& a) {
        // The two windows name their pages with and without a leading slash; both resolve to the
        // same asset form, as the waits below show ("index.html" becomes
        // asset_url("/index.html")).
        auto main = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        auto other = app::WindowBuilder(a, "other", app::WebviewUrl::app("/second.html")).build();
        ASSERT_TRUE(main) << main.error();
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main", "other"}));
        ASSERT_TRUE(wait_page(view_of(*main), asset_url("/index.html")));
        ASSERT_TRUE(wait_page(view_of(*other), asset_url("/second.html")));
        EXPECT_EQ(dom_text(view_of(*main)), "launcher page");
        EXPECT_EQ(dom_text(view_of(*other)), "second page");
        EXPECT_EQ(main->webview_label(), "main");
        EXPECT_NE(main->native_ref().handle, nullptr);

        // Looking the engine's view back up gives both labels; a window built this way carries a
        // webview of its own label, here "other" for both.
        auto info = webview::Engine::of(a).lookup(view_of(*other));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->window_label, "other");
        EXPECT_EQ(info->webview_label, "other");
        EXPECT_TRUE(save_snapshot(view_of(*main), "windows-main"));

        // Closing releases the native window at once: the handle reads null and the label leaves
        // the app's list, while the other window stays.
        other->close();
        EXPECT_FALSE(other->is_open());
        EXPECT_EQ(other->native_ref().handle, nullptr);
        EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));
    });
    EXPECT_TRUE(ran) << ran.error();
}

// Windows are the main thread's: called on another thread, each window
// operation is a fatal error that names it and the thread, reported through
// the fatal-error hook, and it leaves the window as it was.
TEST(Windows, MainThreadOnlyOperationsAreFatalOnAnotherThread) {
    TempHome home;
    auto ran = run_scenario(test_context(pages()), [](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        ASSERT_TRUE(w) << w.error();
        // Each case pairs the operation's name, as it must appear in the error text, with a call
        // that reaches it from a worker thread.
        struct Case {
            const char* name;
            std::function<void()> call;
        };
        const Case cases[] = {
            {"Window::native_ref", [&] { (void)w->native_ref(); }},
            {"Window::is_open", [&] { (void)w->is_open(); }},
            {"Window::close", [&] { w->close(); }},
            {"App::window", [&] { (void)a.window("main"); }},
            {"App::window_labels", [&] { (void)a.window_labels(); }},
            {"Engine::web_view", [&] { (void)webview::Engine::web_view(*w); }},
        };
        std::vector<std::string> hooked;  // thread names the hook saw
        // The current hook is taken out so the recording hook can stand in for the length of the
        // cases, and it is put back below before the checks, so later tests see the hook they had.
        rt::FatalHook previous = rt::take_hook();
        rt::set_hook([&](const rt::FatalInfo& info) { hooked.emplace_back(info.thread_name); });
        for (const Case& c : cases) {
            std::string error;
            // The worker writes error by reference; join comes before the check, so the string is
            // read only after the thread is done.
            std::thread worker([&] {
                rt::set_thread_name("page-worker");
                try {
                    // If the call does not throw, error stays empty and the comparison below fails
                    // with the operation's name in the expected text.
                    c.call();
                } catch (const rt::FatalError& e) {
                    error = e.what();
                }
            });
            worker.join();
            EXPECT_EQ(error, std::string(c.name) +
                                 " runs on the main thread only; it was called on the thread "
                                 "\"page-worker\"");
        }
        rt::set_hook(previous);
        // The hook must have run once per case, six in all, each time on the worker's thread.
        EXPECT_EQ(hooked, std::vector<std::string>(std::size(cases), "page-worker"));
        // After every refusal, including the refused close, the window is still open, still has
        // its native handle and still holds its label.
        EXPECT_TRUE(w->is_open());
        EXPECT_NE(w->native_ref().handle, nullptr);
        EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));
    });
    EXPECT_TRUE(ran) << ran.error();
}

TEST(Windows, BuildErrors) {
    TempHome home;
    auto ran = run_scenario(test_context(pages()), [](app::App& a) {
        ASSERT_TRUE(app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build());
        // A second build with a label already in use fails with an error value rather than
        // replacing the first window.
        auto dup = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error(), "a window with the label \"main\" already exists");
        // Empty, space-holding and non-ASCII UTF-8 labels are each refused; only the "is invalid"
        // part of the message is fixed here.
        for (const char* label : {"", "with space", "caf\xC3\xA9"}) {
            auto bad = app::WindowBuilder(a, label, app::WebviewUrl::app("index.html")).build();
            ASSERT_FALSE(bad) << label;
            EXPECT_NE(bad.error().find("is invalid"), std::string::npos) << bad.error();
        }
        // The address is parsed as a URL before anything is built, and the parser's own reason is
        // appended to the error text.
        auto bad_url = app::WindowBuilder(a, "x", app::WebviewUrl::external("not a url")).build();
        ASSERT_FALSE(bad_url);
        EXPECT_EQ(bad_url.error(),
                  "the window address \"not a url\" is not a URL: relative URL without a base");
        // None of the failed builds left a window behind.
        EXPECT_EQ(a.window_labels(), (std::vector<std::string>{"main"}));
    });
    EXPECT_TRUE(ran) << ran.error();
}

TEST(Builder, SetupStepErrorBecomesAFatalErrorWithItsText) {
    TempHome home;
    app::Builder builder;
    // A setup step that returns an error does not come back from run as an error value: run throws
    // a fatal error holding the step's text, so reaching the next line is a failure.
    builder.setup([](app::App&) -> std::expected<void, std::string> {
        return std::unexpected("the window could not be built: boom");
    });
    try {
        auto ran = std::move(builder).run(test_context(pages()));
        FAIL() << "run returned";
    } catch (const rt::FatalError& e) {
        EXPECT_NE(std::string(e.what()).find("the window could not be built: boom"),
                  std::string::npos)
            << e.what();
    }
}

TEST(Builder, ManagedStateIsLookedUpByTypeAndDuplicatesAreFatal) {
    TempHome home;
    struct Counter {
        int value;
    };
    app::Builder builder;
    builder.manage(Counter{7});
    // Managing a second value of the same type throws at once, while the builder is still being
    // filled, and the first value (7) is kept.
    EXPECT_THROW(builder.manage(Counter{8}), rt::FatalError);
    bool ran_setup = false;
    auto ran = run_scenario(
        test_context(pages()),
        [&](app::App& a) {
            ran_setup = true;
            ASSERT_NE(a.try_state<Counter>(), nullptr);
            EXPECT_EQ(a.state<Counter>().value, 7);
            // try_state answers null for a type never managed, while state throws a fatal error
            // for the same lookup.
            EXPECT_EQ(a.try_state<std::string>(), nullptr);
            EXPECT_THROW(a.state<std::string>(), rt::FatalError);
            ASSERT_TRUE(app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build());
        },
        std::move(builder));
    EXPECT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran_setup);
}

TEST(Builder, RunFailsWhenTheDataDirectoryCannotBeKnown) {
    TempHome home;
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    auto ran = app::Builder().run(test_context(pages()));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(),
              "unable to build the application: unable to determine the application data "
              "directory: neither XDG_DATA_HOME nor HOME is set to an absolute path");
}

// A context whose default window icon is 2x2: red, green, blue, transparent.
app::Context context_with_icon() {
    static const std::uint8_t kPixels[2 * 2 * 4] = {255, 0, 0,   255, 0, 255, 0, 255,
                                                    0,   0, 255, 255, 0, 0,   0, 0};
    app::Context ctx = test_context(pages());
    // Being static, kPixels stays valid after this function returns, whether or not Image copies
    // the pixels.
    ctx.default_window_icon = app::Image{kPixels, 2, 2};
    return ctx;
}

TEST(Windows, DefaultIconFromTheContext) {
    TempHome home;
    auto ran = run_scenario(context_with_icon(), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        ASSERT_TRUE(w);
        // The default icon name set on the toolkit is the application's identifier, and the PNG
        // written for it under the cache directory carries that same name.
        EXPECT_STREQ(gtk_window_get_default_icon_name(), "org.example.webshelltest");
        auto png = a.cache_dir() / "icons/org.example.webshelltest.png";
        ASSERT_TRUE(std::filesystem::exists(png));
        GError* error = nullptr;
        GdkTexture* texture = gdk_texture_new_from_filename(png.c_str(), &error);
        ASSERT_NE(texture, nullptr) << (error ? error->message : "");
        EXPECT_EQ(gdk_texture_get_width(texture), 2);
        std::uint8_t back[16] = {};
        // The stride 8 is two pixels of four bytes each, so the 16-byte buffer holds the whole 2x2
        // picture.
        gdk_texture_download(texture, back, 8);  // premultiplied BGRA on little endian
        // With BGRA order, byte 2 is the first pixel's red and byte 15 is the last pixel's alpha
        // (bytes 12 to 15 belong to pixel 3).
        EXPECT_EQ(back[2], 255) << "first pixel red";
        EXPECT_EQ(back[15], 0) << "last pixel transparent";
        g_object_unref(texture);
        GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
        GtkIconPaintable* found =
            gtk_icon_theme_lookup_icon(theme, "org.example.webshelltest", nullptr, 32, 1,
                                       GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0));
        // Finding the written PNG at size 32 shows the cache's icon folder is on the theme's
        // search path; the file and the paintable are both owned here and released below.
        GFile* file = gtk_icon_paintable_get_file(found);
        ASSERT_NE(file, nullptr) << "the theme does not find the icon";
        char* path = g_file_get_path(file);
        EXPECT_EQ(std::string(path ? path : ""), png.string());
        g_free(path);
        g_object_unref(file);
        g_object_unref(found);

        // The theme has no sized icon of that name: the window carries the
        // context's pixels, straight ARGB.
        const auto icons = icons_of(*w);
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].width, 2u);
        EXPECT_EQ(icons[0].height, 2u);
        // _NET_WM_ICON packs each pixel as 0xAARRGGBB: the first RGBA bytes 255,0,0,255 give
        // 0xFFFF0000, and the all-zero last pixel gives 0.
        EXPECT_EQ(icons[0].argb,
                  (std::vector<std::uint32_t>{0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x00000000}));
    });
    EXPECT_TRUE(ran) << ran.error();
}

// Icons installed in the theme's folders are the toolkit's to put on the
// window, in all their sizes and each size once: the built-in pixels do not
// replace them, and a scalable icon beside sized pictures is not drawn again
// at their sizes (the 48x48 picture is the installed one).
TEST(Windows, InstalledThemeIconsAreTheWindowsIcons) {
    struct Sized {
        unsigned size;
        std::uint32_t argb;
    };
    struct Case {
        const char* name;
        std::vector<Sized> sized;
        bool scalable;
    };
    const Case cases[] = {
        {"one sized picture", {{48, 0xFF00FF00}}, false},
        {"sized pictures and a scalable icon",
         {{32, 0xFFFF0000}, {48, 0xFF00FF00}, {128, 0xFF0000FF}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        auto ran = run_scenario(context_with_icon(), [&](app::App& a) {
            // The theme folders live in the temporary home, so each case starts from an empty
            // tree.
            const auto root = home.path() / "themes";
            for (const Sized& s : c.sized) {
                const auto dir = root / ("hicolor/" + std::to_string(s.size) + "x" +
                                         std::to_string(s.size) + "/apps");
                std::filesystem::create_directories(dir);
                std::vector<std::uint8_t> rgba(std::size_t{s.size} * s.size * 4);
                for (std::size_t i = 0; i < rgba.size(); i += 4) {
                    // The ARGB colour is split into R, G and B bytes, and alpha is written as 255,
                    // which every case's colour also has.
                    rgba[i] = static_cast<std::uint8_t>(s.argb >> 16);
                    rgba[i + 1] = static_cast<std::uint8_t>(s.argb >> 8);
                    rgba[i + 2] = static_cast<std::uint8_t>(s.argb);
                    rgba[i + 3] = 255;
                }
                GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
                GdkTexture* texture =
                    gdk_memory_texture_new(static_cast<int>(s.size), static_cast<int>(s.size),
                                           GDK_MEMORY_R8G8B8A8, bytes, s.size * 4);
                ASSERT_TRUE(gdk_texture_save_to_png(
                    texture, (dir / "org.example.webshelltest.png").c_str()));
                g_object_unref(texture);
                g_bytes_unref(bytes);
            }
            if (c.scalable) {
                const auto scalable = root / "hicolor/scalable/apps";
                std::filesystem::create_directories(scalable);
                // The scalable icon is plain white, so any picture drawn from it would differ from
                // the solid colours expected below.
                std::ofstream(scalable / "org.example.webshelltest.svg")
                    << R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)"
                       R"(<rect width="16" height="16" fill="#ffffff"/></svg>)";
            }
            GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
            // The search path is copied before the temporary root is added, so it can be put back
            // exactly.
            char** saved = gtk_icon_theme_get_search_path(theme);
            gtk_icon_theme_add_search_path(theme, root.c_str());

            auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
            // Icons are read before the search path is restored, and restoring comes before any
            // ASSERT, so a failed assertion returning early cannot leave the theme changed.
            const auto icons = w ? icons_of(*w) : std::vector<X11Icon>{};
            // Later runs see the theme as it was.
            gtk_icon_theme_set_search_path(theme, saved);
            g_strfreev(saved);
            ASSERT_TRUE(w) << w.error();
            // Only the installed sized pictures count: neither the context's 2x2 pixels nor a
            // picture drawn from the scalable icon adds to the list.
            ASSERT_EQ(icons.size(), c.sized.size());
            for (std::size_t i = 0; i < icons.size(); ++i) {
                EXPECT_EQ(icons[i].width, c.sized[i].size);
                EXPECT_EQ(icons[i].height, c.sized[i].size);
                EXPECT_EQ(icons[i].argb,
                          std::vector<std::uint32_t>(std::size_t{c.sized[i].size} * c.sized[i].size,
                                                     c.sized[i].argb));
            }
        });
        EXPECT_TRUE(ran) << ran.error();
    }
}

// The save dialog as a person uses it: the real GTK dialog, driven with key
// presses from xdotool, and the file-system module writing exactly the file
// chosen in it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/harness/x11_windows.hpp"
#include "tests/modules/module_app.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;
using namespace webshell::test::modules;

namespace {

const char* kPage = "<!doctype html><meta charset=utf-8><body>remote page</body>";
const char* kTitle = "Choose where to save the export";

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Waits for the dialog's window, gives it the keyboard and presses `keys`
// (xdotool key and type commands), from a thread of its own while the main
// loop runs the dialog.
std::thread drive_dialog(std::string keys) {
    return std::thread([keys = std::move(keys)] {
        const auto window = x11_wait_visible_window(kTitle, 30s);
        ASSERT_TRUE(window) << "no dialog window titled \"" << kTitle << "\"";
        const std::string script = "set -e; sleep 1; xdotool windowfocus --sync " +
                                   std::to_string(*window) + "; sleep 0.5; " + keys;
        const int status =
            std::system(("sh -c '" +
                         [&] {
                             std::string quoted;
                             for (char c : script)
                                 quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                             return quoted;
                         }() +
                         "'")
                            .c_str());
        EXPECT_EQ(status, 0) << "xdotool failed: " << script;
    });
}

std::string write_file(const std::string& path, const std::string& data) {
    return invoke("module:fs/write_file", "{path: " + js_string(path) + ", data: " + data + "}");
}

}  // namespace

TEST(SaveDialog, ChosenFileAloneBecomesWritableAndCancelAddsNothing) {
    TempHome home;
    SessionBus bus;
    HttpServer server;
    server.route("/", {200, "text/html; charset=utf-8", kPage, {}});
    const std::filesystem::path dir = std::filesystem::canonical(home.path()) / "exports";
    std::filesystem::create_directory(dir);
    auto ran = run_scenario(module_context(), [&](app::App& a) {
        add_modules(a);
        ASSERT_NE(a.module("dialog"), nullptr);
        ASSERT_NE(a.module("fs"), nullptr);
        grant_hosted(a, "http://127.0.0.1:" + std::to_string(server.port()));
        auto main =
            app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/"))).build();
        ASSERT_TRUE(main) << main.error();
        WebKitWebView* view = view_of(*main);
        ASSERT_TRUE(wait_page(view, server.url("/")));

        const std::string save =
            invoke("module:dialog/save", "{title: " + js_string(kTitle) + ", default_path: " +
                                             js_string((dir / "proposed.bin").string()) + "}");
        // The person replaces the proposed name and confirms.
        std::thread keys = drive_dialog(
            "xdotool key --clearmodifiers ctrl+a; xdotool type --delay 40 'chosen*.bin'; "
            "sleep 0.5; xdotool key Return");
        const std::string chosen = settle(view, save);
        keys.join();
        const std::string path = (dir / "chosen*.bin").string();
        ASSERT_EQ(chosen, "ok:" + js_string(path));

        EXPECT_EQ(settle(view, write_file(path, "[104, 105, 0, 255]")), "ok:null");
        EXPECT_EQ(read(path), std::string("hi\0\377", 4));
        EXPECT_EQ(settle(view, write_file(path, "[7]")), "ok:null");
        EXPECT_EQ(read(path), "\7");
        // The same file through a handle.
        const std::string handle =
            settle(view, invoke("module:fs/open", "{path: " + js_string(path) + "}"));
        ASSERT_TRUE(handle.starts_with("ok:")) << handle;
        const std::string id = handle.substr(3);
        EXPECT_EQ(settle(view, invoke("module:fs/write", "{handle: " + id + ", data: [97, 98]}")),
                  "ok:2");
        EXPECT_EQ(settle(view, invoke("module:fs/write", "{handle: " + id + ", data: [99]}")),
                  "ok:1");
        EXPECT_EQ(read(path), "abc");
        // A reload leaves the page that held the handle.
        webkit_web_view_load_uri(view, server.url("/?again").c_str());
        ASSERT_TRUE(wait_page(view, server.url("/?again")));
        EXPECT_EQ(settle(view, invoke("module:fs/write", "{handle: " + id + ", data: [1]}")),
                  "err:unknown file handle " + id);

        // Only that file: not its neighbours, not what its name would match
        // as a pattern, not a way round through "..".
        for (const std::string& other :
             {(dir / "chosenX.bin").string(), (dir / "other.bin").string(),
              (dir / "sub" / ".." / "other.bin").string(), (dir / "..").string() + "/x.bin"}) {
            const std::string r = settle(view, write_file(other, "[1]"));
            EXPECT_TRUE(r.starts_with("err:forbidden path: " + other)) << r;
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

        // A cancelled dialog answers null and adds nothing.
        std::thread cancel = drive_dialog("xdotool key Escape");
        EXPECT_EQ(settle(view, save), "ok:null");
        cancel.join();
        const std::string after = settle(view, write_file((dir / "proposed.bin").string(), "[1]"));
        EXPECT_TRUE(after.starts_with("err:forbidden path: ")) << after;
        EXPECT_FALSE(std::filesystem::exists(dir / "proposed.bin"));
        EXPECT_TRUE(save_snapshot(view, "save-dialog-after"));
    });
    EXPECT_TRUE(ran) << ran.error();
}

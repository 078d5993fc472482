// The device-feature modules end to end: a page of a remote origin in the
// real web view, granted the hosted app's capability as the shell builds it,
// calling the modules through the page bridge.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/app/invoke.hpp"
#include "platform/modules/notification/notification.hpp"
#include "tests/modules/module_app.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;
using namespace webshell::test::modules;

namespace {

// Minimal page served at "/"; it only has to load so that wait_page can see its URL before any
// command is sent.
const char* kPage = "<!doctype html><meta charset=utf-8><body>remote page</body>";

// Expected page-side text for a command no running module handles: the bridge's "err:" prefix
// followed by the app's not-found message for `key`.
std::string not_found(std::string_view key) {
    return "err:" + app::command_not_found(key);
}

}  // namespace

TEST(Modules, StartInOrderTwoFailAndAccessControlDecides) {
    TempHome home;
    SessionBus bus;
    // The service must own the notification name before the notifications below are sent;
    // PermissionFollowsTheNotificationService shows the answers when no service exists.
    NotificationService service(bus.address());
    HttpServer server;
    server.route("/", {200, "text/html; charset=utf-8", kPage, {}});
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    auto ran = run_scenario(module_context(), [&](app::App& a) {
        std::vector<Started> started = add_modules(a);
        // Stops here before started[3] and started[4] are indexed.
        ASSERT_EQ(started.size(), 5u);
        // The first three modules in start order are the ones this platform can run.
        for (int i : {0, 1, 2})
            EXPECT_TRUE(started[i].outcome) << started[i].id << ": " << started[i].outcome.error();
        ASSERT_FALSE(started[3].outcome);
        EXPECT_NE(started[3].outcome.error().find("barcode"), std::string::npos);
        EXPECT_NE(started[3].outcome.error().find("Linux"), std::string::npos);
        ASSERT_FALSE(started[4].outcome);
        EXPECT_NE(started[4].outcome.error().find("biometric"), std::string::npos);
        EXPECT_NE(started[4].outcome.error().find("Linux"), std::string::npos);
        // A module that failed to start is not registered, so lookups by its id find nothing.
        EXPECT_EQ(a.module("barcode-scanner"), nullptr);
        EXPECT_EQ(a.module("biometric"), nullptr);
        grant_hosted(a, origin);

        auto main =
            app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/"))).build();
        ASSERT_TRUE(main) << main.error();
        WebKitWebView* view = view_of(*main);
        // Commands are settled only once the view shows this URL, so they run in the served page.
        ASSERT_TRUE(wait_page(view, server.url("/")));

        // Notifications arrive at the service with their title and body.
        EXPECT_EQ(settle(view, invoke("module:notification/is_permission_granted")), "ok:true");
        EXPECT_EQ(settle(view, invoke("module:notification/request_permission")),
                  R"(ok:"granted")");
        // The non-ASCII check mark must arrive at the service unchanged through the bridge and
        // D-Bus.
        EXPECT_EQ(settle(view, invoke("module:notification/notify",
                                      "{title: 'Sync finished', body: '3 entries sent \u2713'}")),
                  "ok:null");
        EXPECT_EQ(settle(view, invoke("module:notification/notify", "{title: 'Only a title'}")),
                  "ok:null");
        // received() returns a copy taken under the service's mutex, so later Notify calls do not
        // change `got`.
        const std::vector<Received> got = service.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].title, "Sync finished");
        EXPECT_EQ(got[0].body, "3 entries sent \u2713");
        // The app name comes from the application, not from the page's arguments.
        EXPECT_EQ(got[0].app_name, "Webshell Test");
        EXPECT_EQ(got[1].title, "Only a title");
        // An omitted body reaches the service as an empty string.
        EXPECT_EQ(got[1].body, "");
        const std::string no_title =
            settle(view, invoke("module:notification/notify", "{body: 'x'}"));
        EXPECT_TRUE(no_title.starts_with("err:invalid argument \"title\"")) << no_title;

        // Nothing chosen yet: no path is writable.
        const std::string dir = home.path().string();
        const std::string write_here =
            invoke("module:fs/write_file", "{path: " + js_string(dir + "/a.txt") + ", data: [1]}");
        const std::string refusal = settle(view, write_here);
        EXPECT_TRUE(refusal.starts_with("err:forbidden path: " + dir + "/a.txt")) << refusal;
        // The refusal names the permission the page would need.
        EXPECT_NE(refusal.find("allow-write-file"), std::string::npos) << refusal;
        const std::string open_here =
            settle(view, invoke("module:fs/open", "{path: " + js_string(dir + "/a.txt") + "}"));
        EXPECT_TRUE(open_here.starts_with("err:forbidden path: ")) << open_here;
        EXPECT_FALSE(std::filesystem::exists(dir + "/a.txt"));
        // Handle 1 was never issued because open was refused, so the module reports it unknown
        // rather than forbidden.
        EXPECT_EQ(settle(view, invoke("module:fs/write", "{handle: 1, data: [1]}")),
                  "err:unknown file handle 1");

        // Commands the hosted grant does not name are refused by access
        // control, whether their module runs or not.
        for (const char* key :
             {"module:dialog/open", "module:dialog/message", "module:barcode-scanner/vibrate",
              "module:fs/read_file", "module:fs/remove", "module:notification/cancel"})
            EXPECT_EQ(settle(view, invoke(key)), refused(a, key)) << key;
        // Granted commands of the modules that did not start find nobody.
        for (const char* key : {"module:barcode-scanner/scan", "module:barcode-scanner/cancel",
                                "module:biometric/status", "module:biometric/authenticate"})
            EXPECT_EQ(settle(view, invoke(key)), not_found(key)) << key;
        EXPECT_TRUE(save_snapshot(view, "modules-remote-page"));
    });
    // Checked after the run so that a failure of the run itself is reported too.
    EXPECT_TRUE(ran) << ran.error();
}

TEST(Modules, NotificationNeedsAReachableSessionBus) {
    TempHome home;
    // A socket path inside the temporary home where nothing listens, so connecting to the bus
    // fails.
    const std::string nowhere = "unix:path=" + (home.path() / "no-bus").string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
    auto ran = run_scenario(module_context(), [&](app::App& a) {
        // Added directly rather than through add_modules, so only the notification module is
        // involved.
        auto added = a.add_module(webshell::modules::notification::init());
        ASSERT_FALSE(added);
        EXPECT_NE(added.error().find("no session bus is reachable"), std::string::npos)
            << added.error();
        EXPECT_EQ(a.module("notification"), nullptr);
        // The run ends when its last window closes.
        ASSERT_TRUE(app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build());
    });
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The variable is already unset here, so the unreachable address does not carry into later
    // tests in this process.
    EXPECT_TRUE(ran) << ran.error();
}

// The bus exists but no service owns the notification name at first; the already running module
// must answer false, "denied" and an error, then succeed once a service appears, without being
// added again.
TEST(Modules, PermissionFollowsTheNotificationService) {
    TempHome home;
    SessionBus bus;
    HttpServer server;
    server.route("/", {200, "text/html; charset=utf-8", kPage, {}});
    auto ran = run_scenario(module_context(), [&](app::App& a) {
        // Outcomes are not checked here; StartInOrderTwoFailAndAccessControlDecides covers them.
        add_modules(a);
        grant_hosted(a, "http://127.0.0.1:" + std::to_string(server.port()));
        auto main =
            app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/"))).build();
        ASSERT_TRUE(main) << main.error();
        WebKitWebView* view = view_of(*main);
        ASSERT_TRUE(wait_page(view, server.url("/")));
        // No service on this bus, and none it could start.
        EXPECT_EQ(settle(view, invoke("module:notification/is_permission_granted")), "ok:false");
        EXPECT_EQ(settle(view, invoke("module:notification/request_permission")), R"(ok:"denied")");
        const std::string failed =
            settle(view, invoke("module:notification/notify", "{title: 't', body: 'b'}"));
        EXPECT_TRUE(failed.starts_with("err:the notification could not be shown: ")) << failed;
        // Started mid-run on the same bus; the next calls must find it.
        NotificationService service(bus.address());
        EXPECT_EQ(settle(view, invoke("module:notification/is_permission_granted")), "ok:true");
        EXPECT_EQ(settle(view, invoke("module:notification/notify", "{title: 't', body: 'b'}")),
                  "ok:null");
        // Only the notify after the service started is recorded; the earlier failed one left
        // nothing.
        ASSERT_EQ(service.received().size(), 1u);
    });
    EXPECT_TRUE(ran) << ran.error();
}

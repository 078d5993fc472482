// The command table: which names it handles, what it grants, and how its
// rows decode, both called directly and through the bridge from a hosted
// page in a real window.
#include "src/shell/dispatch.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/acl/manifest.hpp"
#include "platform/app/invoke.hpp"
#include "platform/app/window.hpp"
#include "platform/json/reader.hpp"
#include "platform/webview/engine.hpp"
#include "src/commands/state.hpp"
#include "src/server/server.hpp"
#include "src/shell/grants.hpp"
#include "src/shell/startup.hpp"
#include "tests/harness/harness.hpp"

namespace app = webshell::app;
namespace json = webshell::json;
using namespace webshell::test;
using namespace std::chrono_literals;

namespace tarvex::shell {
namespace {

std::vector<app::Answer> dispatch(std::string name, std::string_view args_json, bool* handled) {
    std::vector<app::Answer> got;
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    app::Invoke call(name, app::Arguments::object(std::move(*args)), {}, {},
                     app::Resolver(name, [&](app::Answer a) { got.push_back(std::move(a)); }));
    *handled = dispatch_command(call);
    return got;
}

TEST(CommandTable, OnlyExactNamesOfTheTableAreHandled) {
    // Each name selects its own row, and no name is in the table twice.
    std::set<std::string_view> names;
    std::vector<std::string> near_misses;
    for (const CommandRow& row : command_table()) {
        EXPECT_EQ(find_command(row.name), &row) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        std::string upper(row.name), dashed(row.name);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (char& ch : dashed)
            if (ch == '_') ch = '-';
        near_misses.insert(near_misses.end(),
                           {upper, dashed, " " + std::string(row.name), std::string(row.name) + " ",
                            std::string(row.name) + "\n", std::string(row.name.substr(1))});
    }
    near_misses.insert(near_misses.end(), {"Queue_put", "queue_purge", "", "app_lock"});

    // Near misses select no row: the platform answers command-not-found.
    for (const std::string& near : near_misses) {
        EXPECT_EQ(find_command(near), nullptr) << near;
        std::vector<app::Answer> got;
        app::deliver(app::Invoke(near, app::Arguments(), {}, {},
                                 app::Resolver(near, [&](app::Answer a) { got.push_back(a); })),
                     app::CommandHandler(&dispatch_command, &command_traits), nullptr);
        ASSERT_EQ(got.size(), 1u) << near;
        EXPECT_EQ(got[0].json, json::to_json(json::Value::string(app::command_not_found(near))))
            << near;
    }
}

TEST(CommandTable, ManifestAndHostedGrantAreReadFromTheTable) {
    const webshell::acl::Manifest manifest = app_manifest();
    std::set<std::string> permissions;
    for (const auto& [id, p] : manifest.permissions) permissions.insert(id);
    std::set<std::string> want;
    for (const CommandRow& row : command_table()) {
        const std::string stem = webshell::acl::permission_stem(row.name);
        want.insert("allow-" + stem);
        want.insert("deny-" + stem);
    }
    EXPECT_EQ(permissions, want);

    // The hosted grant names its commands by the same rule, each a row of the
    // table, once.
    auto server = webshell::url::parse("https://192.0.2.10/");
    ASSERT_TRUE(server);
    std::vector<std::string> hosted;
    const auto capability = hosted_capability(*server);
    for (const std::string& p : capability.capability().permissions)
        if (p.find(':') == std::string::npos) hosted.push_back(p);
    std::vector<std::string> from_commands;
    std::set<std::string_view> distinct;
    for (std::string_view command : hosted_commands()) {
        EXPECT_NE(find_command(command), nullptr) << command;
        EXPECT_TRUE(distinct.insert(command).second) << command;
        from_commands.push_back("allow-" + webshell::acl::permission_stem(command));
    }
    EXPECT_EQ(hosted, from_commands);
    // Pinned on purpose: the two commands the server's pages must never get.
    EXPECT_FALSE(distinct.contains("server_url"));
    EXPECT_FALSE(distinct.contains("report_probe"));
}

TEST(CommandTable, TraitsTellTheBridgeWhatToReadAndWhereToRun) {
    EXPECT_TRUE(command_traits("app_lock_status").ignores_arguments);
    for (const CommandRow& row : command_table()) {
        if (row.name == "app_lock_status") continue;
        EXPECT_FALSE(command_traits(row.name).ignores_arguments) << row.name;
    }
    // Calls that read or write payloads never run on the main thread.
    for (std::string_view bulk : {"queue_put", "queue_list", "queue_get", "report_probe"})
        EXPECT_EQ(command_traits(bulk).lane, app::Lane::Bulk) << bulk;
    EXPECT_EQ(command_traits("native_capabilities").lane, app::Lane::Main);
    EXPECT_EQ(command_traits("no_such_command").lane, app::Lane::Bulk);
}

TEST(CommandTable, ADecodingFailureIsAnsweredAndRunsNothing) {
    struct Case {
        const char* name;
        const char* args;
        std::string error;
    } cases[] = {
        {"report_probe", R"({"result":42})",
         R"("invalid argument \"result\" of command \"report_probe\": expected a string, found a number")"},
        // Without an application handle the rows that need one stop there.
        {"queue_put", R"({"key":"k","kind":"a","payload":[1]})",
         R"("invalid argument \"app\" of command \"queue_put\": the call carries no application handle")"},
    };
    for (const Case& c : cases) {
        bool handled = false;
        auto got = dispatch(c.name, c.args, &handled);
        EXPECT_TRUE(handled) << c.name;
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_FALSE(got[0].ok);
        EXPECT_EQ(got[0].json, c.error);
    }
}

// ---- through the bridge, from the hosted app ------------------------------------

// Runs the shell's own start-up pieces against a hosted app on `server` and
// hands `scenario` window main's web view once the hosted page has loaded.
void run_hosted(HttpServer& server, const std::function<void(WebKitWebView*)>& scenario) {
    server.route("/manifest.json", {200, "application/json", "{}", {}});
    server.route("/", {200, "text/html", "<title>hosted</title><p>hosted</p>", {}});
    ::setenv("TARVEX_URL", server.url("/").c_str(), 1);
    server::Result address = server::current();
    ASSERT_TRUE(address) << address.error();
    app::Builder builder;
    wire(builder);
    builder.manage(commands::ServerUrl{address->href()});
    builder.setup([&](app::App& a) -> std::expected<void, std::string> {
        auto made = setup_step(a, address);
        if (!made) return made;
        auto main = a.window("main");
        if (!main) return std::unexpected("no window main");
        WebKitWebView* view = webshell::webview::Engine::web_view(*main);
        if (wait_page(view, server.url("/"), 90s)) {
            scenario(view);
        } else {
            ADD_FAILURE() << "the hosted page did not load";
        }
        for (const std::string& label : a.window_labels())
            if (auto w = a.window(label)) w->close();
        return {};
    });
    auto ran =
        std::move(builder).run(run_inner(AssetContainer::built_in(), tarvex::server::current()));
    ASSERT_TRUE(ran) << ran.error();
}

// The machine may be busy with other engine tests: be patient with a page's
// answer.
constexpr auto kPatience = 90s;

// A request to the bridge's endpoint with a body the page bridge would not
// send; gives "<status> <answer JSON>".
std::string post(const std::string& command, const std::string& body_js,
                 const std::string& type = "application/json") {
    return "fetch('ipc://localhost/" + command + "', {method: 'POST', headers: {'Content-Type': '" +
           type + "'}, body: " + body_js +
           "}).then(async r => r.status + ' ' + JSON.stringify(await r.json()))";
}

TEST(CommandTable, AppLockStatusIgnoresAnyArgumentsAndOtherRowsKeepTheirErrors) {
    TempHome home;
    HttpServer server;
    run_hosted(server, [&](WebKitWebView* view) {
        const std::string is_status =
            ".then(s => typeof s.available === 'boolean' && typeof s.method === 'string')";
        for (const std::string args :
             {"", "{}", "[]", "1", "'text'", "{reason: 5}", "new Uint8Array([1, 2, 3])"}) {
            const std::string e = "__webshell__.invoke('app_lock_status'" +
                                  (args.empty() ? std::string() : ", " + args) + ")" + is_status;
            EXPECT_EQ(settle(view, e, kPatience), "ok:true") << args;
        }
        for (const std::string body : {"'[]'", "'1'", "'{\"a\":'", "'\\u0000garbage'"})
            EXPECT_EQ(settle(view, post("app_lock_status", body) + ".then(t => t.slice(0, 16))",
                             kPatience),
                      R"(ok:"200 {\"available\"")")
                << body;

        const std::string bad = R"(err:invalid arguments of command ")";
        const std::string arg = R"(err:invalid argument ")";
        struct Row {
            std::string expr;
            std::string want;
        };
        const std::vector<Row> rows = {
            {"__webshell__.invoke('queue_stats', [])",
             bad + R"(queue_stats": expected a JSON object, found an array)"},
            {"__webshell__.invoke('native_capabilities', 1)",
             bad + R"(native_capabilities": expected a JSON object, found a number)"},
            {"__webshell__.invoke('queue_location', 'x')",
             bad + R"(queue_location": expected a JSON object, found a string)"},
            {"__webshell__.invoke('app_lock_authenticate', [])",
             bad + R"(app_lock_authenticate": expected a JSON object, found an array)"},
            {"__webshell__.invoke('queue_put', {kind: 'action', payload: [1]})",
             arg + R"(key" of command "queue_put": the key is missing)"},
            {"__webshell__.invoke('queue_put', {key: 'k', payload: [1]})",
             arg + R"(kind" of command "queue_put": the key is missing)"},
            {"__webshell__.invoke('queue_put', {key: 'k', kind: 'a', payload: [1, 256]})",
             arg + R"(payload" of command "queue_put": element 1 is 256, not an integer from 0 )"
                   R"(to 255)"},
            {"__webshell__.invoke('queue_put', {key: 'k', kind: 'a', payload: 'AQ=='})",
             arg + R"(payload" of command "queue_put": expected an array of integers from 0 to )"
                   R"(255, found a string)"},
            {"__webshell__.invoke('app_lock_authenticate', {})",
             arg + R"(reason" of command "app_lock_authenticate": the key is missing)"},
            {"__webshell__.invoke('queue_get', {key: 'absent'})", "ok:null"},
            {"__webshell__.invoke('queue_list', {kind: null})", "ok:[]"},
        };
        for (const Row& r : rows) EXPECT_EQ(settle(view, r.expr, kPatience), r.want) << r.expr;
        // None of the refused puts made the queue directory.
        const std::string where = settle(view, "__webshell__.invoke('queue_location')", kPatience);
        ASSERT_TRUE(where.starts_with("ok:\"")) << where;
        EXPECT_FALSE(std::filesystem::exists(where.substr(4, where.size() - 5)));
    });
}

TEST(CommandTable, LargePayloadsComeBackAsTheSameArraysOfNumbers) {
    TempHome home;
    HttpServer server;
    run_hosted(server, [&](WebKitWebView* view) {
        // Small entries are answered as JSON, large ones with their payloads
        // as bytes: the page sees the same values either way.
        const std::string round_trip = R"JS((async () => {
            const big = new Uint8Array(300000).map((_, i) => (i * 7 + (i >> 9)) & 255);
            const small = [0, 1, 255];
            await __webshell__.invoke('queue_put', {key: 'big', kind: 'photo', payload: big});
            await __webshell__.invoke('queue_put', {key: 'small', kind: 'note', payload: small});
            const same = (got, want) => Array.isArray(got) && got.length === want.length &&
                Object.getPrototypeOf(got) === Array.prototype &&
                got.every((b, i) => b === want[i]);
            const one = await __webshell__.invoke('queue_get', {key: 'big'});
            const all = await __webshell__.invoke('queue_list');
            const notes = await __webshell__.invoke('queue_list', {kind: 'note'});
            const out = [
                JSON.stringify(Object.keys(one)), one.key, one.kind, same(one.payload, big),
                all.length, all.map(e => e.key).sort().join('+'),
                same(all.find(e => e.key === 'big').payload, big),
                same(all.find(e => e.key === 'small').payload, small),
                JSON.stringify(notes)];
            return out.join(' ');
        })())JS";
        EXPECT_EQ(settle(view, round_trip, kPatience),
                  R"(ok:"[\"key\",\"kind\",\"payload\"] big photo true 2 big+small true true )"
                  R"([{\"key\":\"small\",\"kind\":\"note\",\"payload\":[0,1,255]}]")");
    });
}

// ---- the calling window of app_lock_authenticate -------------------------------

// A prompt asked for while its window is destroyed at once, many times over,
// on either side of the moment the command resolves its window (which it
// does on the main thread, before its task starts). Every call is answered
// exactly once: the window's error when the window had gone by then (ahead
// of the reason's), otherwise the reason's error or the prompt's own answer.
// Under the sanitizer build this is the check that the window's native
// object is never read or referenced after it has gone.
TEST(CommandTable, AppLockAuthenticateAnswersOnceWhenItsWindowIsDestroyedAtOnce) {
    TempHome home;
    const std::string command = "app_lock_authenticate";
    const std::string window_gone = json::to_json(json::Value::string(
        R"(invalid argument "window" of command "app_lock_authenticate": the window has closed)"));
    const std::string reason_missing = json::to_json(json::Value::string(
        R"(invalid argument "reason" of command "app_lock_authenticate": the key is missing)"));
    struct Case {
        const char* name;
        bool from_worker;  // delivered as the bridge does: the window is resolved later
        const char* args;
        std::string want;  // empty: any one answer but the window's error
    };
    const Case cases[] = {
        {"closed before it is resolved", true, R"({"reason":"Unlock"})", window_gone},
        {"closed before it is resolved, no reason", true, "{}", window_gone},
        {"closed after it is resolved, no reason", false, "{}", reason_missing},
        {"closed after it is resolved", false, R"({"reason":"Unlock"})", ""},
    };
    constexpr int kRounds = 12;

    app::Builder builder;
    wire(builder);
    builder.setup([&](app::App& a) -> std::expected<void, std::string> {
        int windows = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
                // A label of its own: a prompt's reference to its window
                // delays the window's end until the prompt has gone.
                const std::string label = "lock-" + std::to_string(++windows);
                auto window =
                    app::WindowBuilder(a, label, app::WebviewUrl::external("about:blank")).build();
                if (!window) return std::unexpected(window.error());
                auto got = std::make_shared<std::vector<app::Answer>>();
                auto mutex = std::make_shared<std::mutex>();
                auto args = json::parse(c.args);
                app::Invoke call(
                    command, app::Arguments::object(std::move(*args)),
                    {.app = a, .window = *window, .window_label = label, .webview_label = label},
                    {}, app::Resolver(command, [got, mutex](app::Answer answer) {
                        std::lock_guard lock(*mutex);
                        got->push_back(std::move(answer));
                    }));
                if (c.from_worker) {
                    std::thread worker([&] { EXPECT_TRUE(dispatch_command(call)); });
                    window->close();
                    worker.join();
                } else {
                    EXPECT_TRUE(dispatch_command(call));
                    window->close();
                }
                auto answers = [&] {
                    std::lock_guard lock(*mutex);
                    return got->size();
                };
                EXPECT_TRUE(run_until([&] { return answers() > 0; }, 60s));
                std::lock_guard lock(*mutex);
                EXPECT_EQ(got->size(), 1u);
                if (got->empty()) continue;
                const app::Answer& answer = got->front();
                if (!c.want.empty()) {
                    EXPECT_FALSE(answer.ok);
                    EXPECT_EQ(answer.json, c.want);
                } else if (answer.ok) {
                    EXPECT_EQ(answer.json, "false") << "the prompt had no window to show over";
                } else {
                    EXPECT_NE(answer.json, window_gone);
                }
            }
        }
        return {};
    });
    auto ran =
        std::move(builder).run(run_inner(AssetContainer::built_in(), tarvex::server::current()));
    ASSERT_TRUE(ran) << ran.error();
}

}  // namespace
}  // namespace tarvex::shell

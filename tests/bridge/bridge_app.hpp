// The test application of the command bridge: a few commands, a module, and
// grants for the application's own pages, one remote origin and a second
// window.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/acl/authority.hpp"
#include "platform/acl/capability.hpp"
#include "platform/app/invoke.hpp"
#include "platform/app/job_failure.hpp"
#include "platform/app/module.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/tasks.hpp"
#include "tests/webview/test_app.hpp"

namespace webshell::test::bridge {

// A function-local static gives one list, built once, that serves both the app manifest rule and
// the "own" grants in authority.
inline const std::vector<std::string_view>& app_commands() {
    static const std::vector<std::string_view> kC = {
        "echo", "whoami", "secret",  "put",       "list",        "echo_bytes", "raw_size",
        "wait", "forget", "decline", "window_of", "count_calls", "sum_bytes",  "sleep"};
    return kC;
}

// Calls the handler has seen, for "each answered once" checks.
inline std::atomic<int>& handled_calls() {
    // A process-wide counter shared by every test in the executable; it counts every call that
    // reaches handle, including declined and unknown commands.
    static std::atomic<int> n{0};
    return n;
}

// Calls of "sleep" that have started.
inline std::atomic<int>& sleeps_started() {
    // The count rises before "ms" is parsed, so a sleep call with a bad argument still counts as
    // started.
    static std::atomic<int> n{0};
    return n;
}

// A module with one command, "add".
class CounterModule : public app::Module {
  public:
    // The single permission is what authority grants as "counter:allow-add".
    CounterModule() {
        acl::Permission p;
        p.identifier = "allow-add";
        p.commands_allow = {"add"};
        manifest_.add(p);
    }
    std::string_view id() const override { return "counter"; }
    const acl::Manifest& manifest() const override { return manifest_; }
    [[nodiscard]] std::expected<void, std::string> start(app::App&) override { return {}; }
    // Returns false for any other command, leaving the call unclaimed. For "add" it answers n + 1,
    // so n = 41 answers 42; a non-integer n is rejected with an invalid_argument error.
    bool handle(app::Invoke& call) override {
        if (call.command() != "add") return false;
        auto v = call.arg_value("n");
        // The comma operator rejects first and then returns true, so the call still counts as
        // handled; the same pattern recurs in handle.
        if (!v) return call.reject(v.error()), true;
        auto n = (*v)->as_int64();
        if (!n) return call.reject(call.invalid_argument("n", "expected an integer")), true;
        call.resolve_json(std::to_string(*n + 1));
        return true;
    }

  private:
    acl::Manifest manifest_;
};

// Builds an object of the window label, the webview label and the capability name of each resolved
// grant entry, in grant order.
inline std::string whoami(const app::Invoke& call) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("window").string(call.window_label());
    w.key("webview").string(call.webview_label());
    w.key("grant").begin_array();
    for (const acl::ResolvedCommand& e : call.grant()) w.string(e.capability);
    w.end_array().end_object();
    return out;
}

// The application's command handler.
inline bool handle(app::Invoke& call) {
    handled_calls()++;
    const std::string& c = call.command();
    if (c == "echo") {
        // JSON arguments come back unchanged; a raw byte body has no JSON form and is rejected
        // with "raw bytes".
        if (const json::Value* args = call.arguments().json())
            call.resolve_json(json::to_json(*args));
        else
            call.reject("raw bytes");
        return true;
    }
    if (c == "whoami") {
        call.resolve_json(whoami(call));
        return true;
    }
    if (c == "secret") {
        call.resolve_json("\"the secret\"");
        return true;
    }
    if (c == "put") {  // decodes like a queue put, in order: key, kind, payload
        auto key = call.arg_string("key");
        // Arguments are read in key, kind, payload order and reading stops at the first failure,
        // so the error names the first bad argument.
        if (!key) return call.reject(key.error()), true;
        auto kind = call.arg_string("kind");
        if (!kind) return call.reject(kind.error()), true;
        auto payload = call.arg_bytes("payload");
        if (!payload) return call.reject(payload.error()), true;
        call.resolve_with([&](json::Writer& w) {
            w.begin_object().key("key").string(*key).key("kind").string(*kind);
            w.key("size").uint(payload->size()).end_object();
        });
        return true;
    }
    if (c == "list") {
        // The answer is the string when "kind" is present and JSON null otherwise.
        auto kind = call.arg_optional_string("kind");
        if (!kind) return call.reject(kind.error()), true;
        call.resolve_with([&](json::Writer& w) {
            if (*kind)
                w.string(**kind);
            else
                w.null();
        });
        return true;
    }
    if (c == "echo_bytes") {
        auto payload = call.arg_bytes("payload");
        if (!payload) return call.reject(payload.error()), true;
        std::string out;
        // Each byte needs at most three digits and a comma, plus two brackets; bytes {1,200}
        // answer [1,200].
        out.reserve(payload->size() * 4 + 2);
        json::Writer w(out);
        w.begin_array();
        for (std::uint8_t b : *payload) w.uint(b);
        w.end_array();
        call.resolve_json(std::move(out));
        return true;
    }
    if (c == "sum_bytes") {
        auto payload = call.arg_bytes("payload");
        if (!payload) return call.reject(payload.error()), true;
        std::uint64_t sum = 0;
        // Sums in 64 bits; bytes 1, 2, 3 answer {"size":3,"sum":6}.
        for (std::uint8_t b : *payload) sum += b;
        call.resolve_with([&](json::Writer& w) {
            w.begin_object().key("size").uint(payload->size()).key("sum").uint(sum).end_object();
        });
        return true;
    }
    if (c == "raw_size") {
        const auto* raw = call.arguments().raw_bytes();
        // Only a raw byte body has a size here; JSON arguments are rejected.
        if (!raw) return call.reject("expected raw bytes"), true;
        call.resolve_json(std::to_string(raw->size()));
        return true;
    }
    if (c == "wait") {  // a task: answered from the task runtime when it ends
        auto app = call.arg_app();
        auto ms = call.arg_value("ms");
        if (!ms) return call.reject(ms.error()), true;
        // A non-integer "ms" becomes 0, which makes the wait immediate.
        const std::int64_t wait_ms = (*ms)->as_int64().value_or(0);
        auto& runtime = app->state<rt::Runtime>();
        // The wait runs on a blocking worker of the app's rt::Runtime, which builder must emplace.
        // The resolver is taken from the call so it can be answered after handle has returned,
        // with the waited milliseconds or the described failure.
        runtime.spawn_blocking<std::int64_t>(
            "wait",
            [wait_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                return wait_ms;
            },
            [resolver = call.take_resolver()](rt::Outcome<std::int64_t> o) mutable {
                if (o)
                    resolver.resolve_json(std::to_string(*o));
                else
                    resolver.reject(app::describe(o.error()));
            });
        return true;
    }
    if (c == "sleep") {  // holds its worker for "ms" milliseconds
        sleeps_started()++;
        auto ms = call.arg_value("ms");
        if (!ms) return call.reject(ms.error()), true;
        std::this_thread::sleep_for(std::chrono::milliseconds((*ms)->as_int64().value_or(0)));
        call.resolve_json("null");
        return true;
    }
    if (c == "forget") return true;  // claims the call and lets it go
    if (c == "decline") return false;
    if (c == "window_of") {
        // Answers the label of the window named by the argument, or rejects with the lookup's
        // error.
        auto w = call.arg_window();
        if (!w) return call.reject(w.error()), true;
        call.resolve_with([&](json::Writer& out) { out.string(w->label()); });
        return true;
    }
    return false;
}

// The grants: own pages in "main" get every command but "secret"; the
// remote origin `remote` in "main" gets echo and whoami; own pages in
// "second" get secret and whoami.
inline std::shared_ptr<acl::Authority> authority(const std::string& remote) {
    // Besides the app's own rule manifest and the counter module's, a "ghost" manifest grants a
    // "boo" command that no handler here answers.
    acl::Manifests manifests;
    manifests.emplace(std::string(acl::kAppManifest), acl::rule_manifest(app_commands()));
    manifests.emplace("counter", CounterModule().manifest());
    acl::Manifest ghost;
    acl::Permission boo;
    boo.identifier = "allow-boo";
    boo.commands_allow = {"boo"};
    ghost.add(boo);
    manifests.emplace("ghost", ghost);

    acl::ResolvedGrants grants;
    grants.has_app_manifest = true;
    acl::CapabilityBuilder own("own");
    own.window("main");
    for (std::string_view c : app_commands())
        if (c != "secret") own.permission("allow-" + acl::permission_stem(c));
    own.permission("counter:allow-add").permission("ghost:allow-boo");
    acl::CapabilityBuilder far("remote");
    // The remote capability excludes the app's own pages and matches any path under the given
    // origin.
    far.own_pages(false).remote(remote + "/*").window("main");
    far.permission("allow-echo").permission("allow-whoami").permission("allow-sum-bytes");
    acl::CapabilityBuilder second("second");
    second.window("second").permission("allow-secret").permission("allow-whoami");
    // Each capability is resolved into grants; a failure is reported with its error text, but the
    // authority is still built from what did resolve.
    for (auto* cap : {&own, &far, &second}) {
        auto r =
            acl::resolve_capability(grants, manifests, cap->capability(), acl::build_platform());
        EXPECT_TRUE(r) << r.error();
    }
    return std::make_shared<acl::Authority>(std::move(manifests), std::move(grants));
}

inline MapAssets own_pages() {
    MapAssets a;
    a.page("/index.html", "<!doctype html><meta charset=utf-8><body>own page</body>");
    return a;
}

// The builder of the test application: the handler and the task runtime.
// Lanes: "whoami" is answered on the main thread, "window_of" on the quick
// lane, everything else on the bulk workers.
inline app::CommandTraits traits(std::string_view command) {
    // Commands not listed get default traits, which put them on the bulk workers.
    if (command == "whoami") return {.lane = app::Lane::Main};
    if (command == "window_of") return {.lane = app::Lane::Quick};
    return {};
}

inline app::Builder builder() {
    app::Builder b;
    b.invoke_handler({handle, traits});
    // Two workers and at most eight blocking tasks; "wait" reaches this runtime through the app's
    // state.
    b.emplace<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .max_blocking = 8, .name = "t"});
    return b;
}

}  // namespace webshell::test::bridge

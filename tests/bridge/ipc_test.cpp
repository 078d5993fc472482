// The command bridge end to end: page script calling native commands through
// the page bridge in a real web view.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/app/bridge_names.hpp"
#include "platform/app/window.hpp"
#include "platform/webview/engine.hpp"
#include "platform/webview/ipc_transport.hpp"
#include "tests/bridge/bridge_app.hpp"

using namespace webshell;
using namespace webshell::test;
using namespace webshell::test::bridge;

namespace {

// The machine may be busy with other engine tests: be patient with page loads.
constexpr std::chrono::seconds kPatience{90};

// How many one-byte pieces the holding page feeds each of its calls.
constexpr int kFed = 40;

// Builds the JS text `<bridge global>.invoke(<cmd>[, <args>])`, using the global's name from
// app::kBridgeGlobal. `cmd` is pasted in as raw JS, so it may be any expression. For example,
// invoke_expr("42") calls invoke with a number as the command name, which is how the non-string
// name case is tested.
std::string invoke_expr(std::string_view cmd, std::string_view args_js = "") {
    std::string e = std::string(app::kBridgeGlobal) + ".invoke(" + std::string(cmd);
    // An empty `args_js` leaves out the second argument entirely rather than passing an empty
    // string, so call("list") really calls invoke with one argument. The decoding table expects
    // that to give the same answer as `{kind: null}`.
    if (!args_js.empty()) e += ", " + std::string(args_js);
    return e + ")";
}

// The expression that calls `cmd` (a JS string literal) with JS `args`.
std::string call(std::string_view cmd, std::string_view args_js = "") {
    // The name goes between single quotes without escaping, so a command name must hold no single
    // quote or backslash. Such a character would end or change the literal.
    return invoke_expr("'" + std::string(cmd) + "'", args_js);
}

// The expected text of a refused call: the "err:" prefix that settle gives a rejected promise,
// followed by the refusal text that the authority built for `remote` gives for `key`. The own-page
// tests use it too, because the text depends only on the key and on that authority.
std::string refusal(const std::string& remote, std::string_view key) {
    return "err:" + authority(remote)->refusal_text(key);
}

// The expected rejection for a command the application does not know, in the same "err:" form as
// refusal().
std::string not_found(std::string_view key) {
    return "err:" + app::command_not_found(key);
}

// Starts the navigation, then asserts that wait_page sees `url` within kPatience. Because this is
// an ASSERT inside a void helper, a failed load only returns from the helper, and the calling test
// goes on with the view wherever it ended up.
void load(WebKitWebView* view, const std::string& url) {
    webkit_web_view_load_uri(view, url.c_str());
    ASSERT_TRUE(wait_page(view, url, kPatience)) << url;
}

// A minimal HTML document whose inline script runs while the body is parsed, with no wait for any
// load event.
std::string frame_page(std::string_view script) {
    return "<!doctype html><meta charset=utf-8><body>frame<script>" + std::string(script) +
           "</script></body>";
}

// A page that runs `cmd` in an iframe of `frame_url` and keeps what the
// frame reports in window.frameResult.
std::string parent_page(const std::string& frame_url) {
    // The message listener comes before the iframe element, so the frame's report cannot arrive
    // before it is installed. frameResult starts as '' so that waiting for `!== ''` detects the
    // first report, and each later message overwrites it.
    return "<!doctype html><meta charset=utf-8><body>parent<script>"
           "window.frameResult = '';"
           "addEventListener('message', e => { window.frameResult = e.data; });"
           "</script><iframe src='" +
           frame_url + "'></iframe></body>";
}

// The frame calls echo and posts "ok:" plus JSON, or "err:" plus the error, to its parent with
// target '*' so that a parent of another origin still receives it. This mirrors settle's format,
// so the same refusal() strings can be compared.
const char* report_to_parent =
    "__webshell__.invoke('echo', {from: 'frame'})"
    ".then(v => parent.postMessage('ok:' + JSON.stringify(v), '*'),"
    "      e => parent.postMessage('err:' + e, '*'));";

// Runs `body` once window "main" shows the application's own page.
void on_own_page(const std::function<void(app::App&, WebKitWebView*)>& body) {
    // Declared before run_scenario so that it lives until the whole scenario has returned.
    TempHome home;
    app::Context ctx = test_context(own_pages());
    // These tests never load a remote page. The origin given here only has to be one that no
    // HttpServer in this file serves, so the own pages are judged by the grants those pages have.
    ctx.acl = authority("http://127.0.0.1:1");
    // run_scenario reports through `ran`. A failed ASSERT inside the lambda only leaves the
    // lambda, and ran.error() carries whatever the scenario itself reports.
    auto ran = run_scenario(
        std::move(ctx),
        [&](app::App& a) {
            // The window shows the bundled index.html. Its address, as the view reports it, is
            // asset_url("/index.html"), and that is what the following wait compares against.
            auto main = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
            ASSERT_TRUE(main);
            WebKitWebView* v = view_of(*main);
            ASSERT_TRUE(wait_page(v, asset_url("/index.html"), kPatience));
            body(a, v);
        },
        builder());
    EXPECT_TRUE(ran) << ran.error();
}

// Runs `body` once window "main" shows a remote page, of the origin
// `remote` that `authority` grants echo and whoami to; "/next" is a second
// page of that origin to go on to, and `pages` more (path, HTML).
void on_remote_page(const std::function<void(WebKitWebView*, const std::string& remote)>& body,
                    const std::vector<std::pair<std::string, std::string>>& pages = {}) {
    // The server and home are locals of this helper, so they stay up while `body` runs and go when
    // the scenario has returned.
    TempHome home;
    HttpServer server;
    // The origin is written with the numeric address on purpose. AdmissionMatrix shows that
    // "localhost" on the same port counts as a different origin and is refused.
    const std::string remote = "http://127.0.0.1:" + std::to_string(server.port());
    // Every route is registered before the window is built, so the first navigation already finds
    // "/", "/next" and any extra pages.
    server.route("/", {200, "text/html", "<!doctype html><body>remote</body>", {}});
    server.route("/next", {200, "text/html", "<!doctype html><body>next</body>", {}});
    // Extra pages are served as text/html with status 200 and no extra headers.
    // OpenCallsInPiecesHoldNoWorker uses this for its holder page and the frame inside it.
    for (const auto& [path, html] : pages) server.route(path, {200, "text/html", html, {}});
    app::Context ctx = test_context(own_pages());
    ctx.acl = authority(remote);
    auto ran = run_scenario(
        std::move(ctx),
        [&](app::App& a) {
            auto main =
                app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/"))).build();
            // Each helper step asserts before going on. A missing window or a page that never
            // loads ends the lambda, and that failure shows instead of a crash on a null view.
            ASSERT_TRUE(main);
            WebKitWebView* v = view_of(*main);
            ASSERT_TRUE(wait_page(v, server.url("/"), kPatience));
            body(v, remote);
        },
        builder());
    EXPECT_TRUE(ran) << ran.error();
}

// The status and text of the answer to a POST with a JSON body, sent by hand
// to "ipc://localhost/<target>".
std::string post_by_hand(WebKitWebView* view, const std::string& target, const std::string& body) {
    // `body` is pasted inside a single-quoted JS string, so it must hold no single quote,
    // backslash or newline; JSON written with double quotes fits. The result looks like ok:"200
    // {...}", with the status code and the raw answer text joined by a space.
    return settle(view, "fetch('ipc://localhost/" + target +
                            "', {method: 'POST', headers: {'Content-Type': "
                            "'application/json'}, body: '" +
                            body + "'}).then(async r => r.status + ' ' + await r.text())");
}

// A page identity, issued as the page bridge asks for one.
std::string issued_identity(WebKitWebView* view) {
    // A bodiless POST with page=new asks for a fresh identity, and the answer is a JSON string.
    // Through settle that reads ok:"<32 characters>", which is 4 + 32 + 1 = 37 characters long. On
    // any other size the expectation fails, and 32 zeros are returned so that substr never reads
    // past a short answer.
    const std::string got = settle(
        view, "fetch('ipc://localhost/echo?page=new', {method: 'POST'}).then(r => r.json())");
    EXPECT_EQ(got.size(), 4u + 32 + 1) << got;
    return got.size() == 37 ? got.substr(4, 32) : std::string(32, '0');
}

}  // namespace

TEST(Bridge, AdmissionMatrix) {
    // `admitted` serves the granted origin. `other` has a different port on the same host and so
    // is a different, ungranted origin.
    TempHome home;
    HttpServer admitted, other;
    const std::string remote = "http://127.0.0.1:" + std::to_string(admitted.port());
    admitted.route("/", {200, "text/html", "<!doctype html><body>remote page</body>", {}});
    // /parent embeds a frame from `other`, while /self-parent embeds the same frame page served by
    // `admitted` itself. The only difference between them is the frame's origin.
    admitted.route("/parent", {200, "text/html", parent_page(other.url("/frame")), {}});
    other.route("/", {200, "text/html", "<!doctype html><body>other port</body>", {}});
    other.route("/frame", {200, "text/html", frame_page(report_to_parent), {}});
    admitted.route("/frame", {200, "text/html", frame_page(report_to_parent), {}});
    admitted.route("/self-parent", {200, "text/html", parent_page(admitted.url("/frame")), {}});

    app::Context ctx = test_context(own_pages());
    ctx.acl = authority(remote);
    auto ran = run_scenario(
        std::move(ctx),
        [&](app::App& a) {
            // Both windows show the own pages, but whoami below shows that they hold different
            // grants: "main" holds "own" and "second" holds "second". The same command can
            // therefore be allowed in one window and refused in the other.
            auto main = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
            auto second =
                app::WindowBuilder(a, "second", app::WebviewUrl::app("index.html")).build();
            ASSERT_TRUE(main && second);
            WebKitWebView* mv = view_of(*main);
            WebKitWebView* sv = view_of(*second);
            ASSERT_TRUE(wait_page(mv, asset_url("/index.html"), kPatience));
            ASSERT_TRUE(wait_page(sv, asset_url("/index.html"), kPatience));

            // One call and its expected settle text. `where` only labels failures.
            struct Row {
                const char* where;
                WebKitWebView* view;
                std::string cmd;
                std::string args;
                std::string want;  // exact, or a refusal
            };
            // Own page in "main".
            std::vector<Row> own = {
                {"own/main", mv, "echo", "{a: [1, 2]}", R"(ok:{"a":[1,2]})"},
                {"own/main", mv, "whoami", "",
                 R"(ok:{"window":"main","webview":"main","grant":["own"]})"},
                {"own/main", mv, "secret", "", refusal(remote, "secret")},
                {"own/main", mv, "nope", "", refusal(remote, "nope")},
                {"own/main", mv, "decline", "", not_found("decline")},
                {"own/main", mv, "window_of", "{window: 'second'}", R"(ok:"main")"},
                {"own/main", mv, "module:counter/add", "{n: 41}", not_found("module:counter/add")},
            };
            // Second window, own page.
            std::vector<Row> sec = {
                {"own/second", sv, "secret", "", R"(ok:"the secret")"},
                {"own/second", sv, "whoami", "",
                 R"(ok:{"window":"second","webview":"second","grant":["second"]})"},
                {"own/second", sv, "echo", "{}", refusal(remote, "echo")},
            };
            // The rows are checked in order, one settle at a time. In these tables "decline" is
            // expected as not found while "nope" is refused, window_of answers the caller's own
            // window whatever window it names, and module:counter/add is unknown because this test
            // adds no module.
            for (auto* rows : {&own, &sec})
                for (const Row& r : *rows)
                    EXPECT_EQ(settle(r.view, call(r.cmd, r.args)), r.want)
                        << r.where << " " << r.cmd;

            // The admitted remote origin in "main".
            load(mv, admitted.url("/"));
            // The admitted origin is granted echo and whoami under the "remote" grant. put and
            // secret stay refused, even though the same window's own page could use "own"
            // commands.
            EXPECT_EQ(settle(mv, call("echo", "{b: true}")), R"(ok:{"b":true})");
            EXPECT_EQ(settle(mv, call("whoami")),
                      R"(ok:{"window":"main","webview":"main","grant":["remote"]})");
            EXPECT_EQ(settle(mv, call("put", "{key: 'k', kind: 'a', payload: [1]}")),
                      refusal(remote, "put"));
            EXPECT_EQ(settle(mv, call("secret")), refusal(remote, "secret"));

            // Another port of the same host is another origin.
            load(mv, other.url("/"));
            // Only the port differs from the admitted origin, yet the call is refused with the
            // same refusal text.
            EXPECT_EQ(settle(mv, call("echo", "{}")), refusal(remote, "echo"));
            // So is "localhost" for 127.0.0.1.
            load(mv, "http://localhost:" + std::to_string(admitted.port()) + "/");
            // Same port, but the host is named instead of given by number, which makes it a
            // different origin.
            EXPECT_EQ(settle(mv, call("echo", "{}")), refusal(remote, "echo"));

            // An iframe of another origin inside the admitted page calls with
            // its own origin; a same-origin iframe with the page's.
            load(mv, admitted.url("/parent"));
            // Waits for the frame's single report. The cross-origin frame is judged by its own
            // origin, even inside a page that is admitted.
            ASSERT_TRUE(wait_js(mv, "window.frameResult !== ''", "true", kPatience));
            EXPECT_EQ(eval_js(mv, "window.frameResult").value_or(""), refusal(remote, "echo"));
            load(mv, admitted.url("/self-parent"));
            ASSERT_TRUE(wait_js(mv, "window.frameResult !== ''", "true", kPatience));
            // The same frame page, served from the admitted origin, is admitted, and echo returns
            // its arguments.
            EXPECT_EQ(eval_js(mv, "window.frameResult").value_or(""), R"(ok:{"from":"frame"})");

            // The remote page in the second window: no grant there.
            load(sv, admitted.url("/"));
            // Grants are per window: the admitted origin gets nothing in "second", whose only
            // grant is for its own pages.
            EXPECT_EQ(settle(sv, call("echo", "{}")), refusal(remote, "echo"));
            EXPECT_TRUE(save_snapshot(mv, "bridge-admission-main"));
        },
        builder());
    EXPECT_TRUE(ran) << ran.error();
}

TEST(Bridge, ForgedHeadersAndTamperingChangeNothing) {
    // The remote page here is granted echo and whoami, but not put.
    on_remote_page([&](WebKitWebView* v, const std::string& remote) {
        // A hand-made request that claims to come from the own pages.
        const std::string forged =
            "fetch('ipc://localhost/put', {method: 'POST', headers: {'Origin': "
            "'webshell://localhost', 'Referer': 'webshell://localhost/index.html', "
            "'Content-Type': 'application/json'}, referrer: '', body: JSON.stringify({key: "
            "'k', kind: 'a', payload: [1]})}).then(r => r.json())";
        // The forged Origin and Referer headers, and the empty referrer, leave the caller still
        // judged as the remote page. The refusal comes back as a JSON string: r.json() turns it
        // into a string value, and escape_string gives the quoted form that settle prints after
        // "ok:".
        EXPECT_EQ(
            settle(v, forged), "ok:" + [&] {
                std::string s;
                json::escape_string(s, authority(remote)->refusal_text("put"));
                return s;
            }());
        // Without CORS the page cannot read the answer, but the call is
        // refused all the same: its effect is what counts, and put never ran.
        const int before = handled_calls().load();
        // In no-cors mode the page only ever sees an opaque response, so the test cannot read a
        // refusal. Instead, the handled_calls count staying the same shows that put did not run.
        EXPECT_EQ(settle(v,
                         "fetch('ipc://localhost/put', {method: 'POST', mode: 'no-cors', "
                         "body: '{}'}).then(r => r.type)"),
                  R"(ok:"opaque")");
        EXPECT_EQ(handled_calls().load(), before);

        // The bridge object can be neither replaced nor changed.
        const std::string tamper = R"JS((async () => {
                'use strict';
                const B = __webshell__;
                const saved = {fetch: window.fetch, stringify: JSON.stringify,
                               json: Response.prototype.json};
                const out = [];
                try { __webshell__ = {invoke: async () => 'fake'}; } catch (e) { out.push('assign threw'); }
                try { delete window.__webshell__; } catch (e) { out.push('delete threw'); }
                try { Object.defineProperty(window, '__webshell__', {value: 1}); } catch (e) { out.push('define threw'); }
                try { B.invoke = async () => 'fake'; } catch (e) { out.push('invoke assign threw'); }
                try { B.invoke.call = () => 'fake'; } catch (e) { out.push('function frozen'); }
                const d = Object.getOwnPropertyDescriptor(window, '__webshell__');
                out.push('writable=' + d.writable + ' configurable=' + d.configurable);
                out.push(String(window.__webshell__ === B));
                // Patched built-ins do not reach the bridge.
                let spied = 0;
                window.fetch = () => { spied++; return Promise.reject('spy'); };
                JSON.stringify = () => '"spy"';
                Response.prototype.json = () => Promise.resolve('spy');
                let r;
                try {
                    r = await __webshell__.invoke('echo', {x: 1});
                } finally {
                    window.fetch = saved.fetch;
                    JSON.stringify = saved.stringify;
                    Response.prototype.json = saved.json;
                }
                out.push('echo x=' + r.x + ' spied=' + spied);
                return out.join('; ');
            })())JS";
        // Under 'use strict' each write to the global or to invoke throws, and the global's
        // descriptor is neither writable nor configurable. With fetch, JSON.stringify and
        // Response.json replaced, invoke still answers x=1 and the spy counter stays 0, so the
        // bridge does not use those patched functions. The finally block puts them back before the
        // result is returned.
        EXPECT_EQ(settle(v, tamper),
                  R"(ok:"assign threw; delete threw; define threw; invoke assign threw; )"
                  R"(function frozen; writable=false configurable=false; true; echo x=1 )"
                  R"(spied=0")");
    });
}

TEST(Bridge, RefusesCallsWithoutATrustworthyCaller) {
    // Not built on on_remote_page, because it needs its own "/" with a sandboxed frame and, later,
    // the App to reach the engine.
    TempHome home;
    HttpServer server;
    const std::string remote = "http://127.0.0.1:" + std::to_string(server.port());
    // A sandboxed frame has an opaque origin ("null").
    server.route("/", {200,
                       "text/html",
                       "<!doctype html><body>remote<script>window.frameResult='';"
                       "addEventListener('message', e => { window.frameResult = e.data; });"
                       "</script><iframe sandbox='allow-scripts' src='/frame'></iframe></body>",
                       {}});
    server.route("/frame", {200, "text/html", frame_page(report_to_parent), {}});
    app::Context ctx = test_context(own_pages());
    ctx.acl = authority(remote);
    auto ran = run_scenario(
        std::move(ctx),
        [&](app::App& a) {
            auto main =
                app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/"))).build();
            ASSERT_TRUE(main);
            WebKitWebView* v = view_of(*main);
            ASSERT_TRUE(wait_page(v, server.url("/"), kPatience));
            ASSERT_TRUE(wait_js(v, "window.frameResult !== ''", "true", kPatience));
            // The sandbox allows scripts but not same-origin, which gives the frame an opaque
            // origin. Its call is refused with that reason before any grant is looked at.
            EXPECT_EQ(eval_js(v, "window.frameResult").value_or(""),
                      "err:calls from an opaque origin are refused");

            // Requests that are not command calls.
            EXPECT_EQ(settle(v, "fetch('ipc://localhost/echo').then(r => r.json())"),
                      R"(ok:"command calls are POST requests")");
            // A GET is not a command call, and a path with two segments is not a command address.
            // Both errors come back as JSON strings that the page can read.
            EXPECT_EQ(
                settle(v, "fetch('ipc://localhost/a/b', {method: 'POST'}).then(r => r.json())"),
                R"(ok:"not a command address: ipc://localhost/a/b")");

            // A web view on the same engine that the platform did not make.
            webview::Engine& engine = webview::Engine::of(a);
            // This view is built directly on the engine's web context and network session, so its
            // ipc: requests reach the same handler. The platform did not create it, so it gets no
            // bridge global, and its hand-made call is refused as coming from outside the
            // application.
            GtkWidget* window = gtk_window_new();
            auto* foreign = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                         engine.web_context(), "network-session",
                                                         engine.network_session(), nullptr));
            gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(foreign));
            gtk_window_present(GTK_WINDOW(window));
            load(foreign, server.url("/"));
            EXPECT_EQ(settle(foreign, "typeof window.__webshell__"), R"(ok:"undefined")");
            EXPECT_EQ(settle(foreign,
                             "fetch('ipc://localhost/echo', {method: 'POST', body: '{}'})"
                             ".then(r => r.json())"),
                      R"(ok:"the call did not come from a web view of this application")");
            // Destroyed inside the scenario, while the engine it shares is still alive.
            gtk_window_destroy(GTK_WINDOW(window));
        },
        builder());
    EXPECT_TRUE(ran) << ran.error();
}

// Large bodies of refused calls, from a frame of another origin that has no
// grant and from the page itself for a command it is not granted, are never
// read by the shell, while the page's cheap calls go on being answered; the
// body of an admitted call is read, byte for byte.
TEST(Bridge, BodiesOfRefusedCallsAreNeverRead) {
    // Both servers must be up before the page loads: the page's iframe points at `other`.
    TempHome home;
    HttpServer server, other;
    const std::string remote = "http://127.0.0.1:" + std::to_string(server.port());
    // refused() tries three 16 MiB argument shapes in turn: raw bytes, an object holding a byte
    // payload, and an object holding a long string. It keeps only the error text before the first
    // ';', so any detail after that does not affect the comparison.
    const std::string big = R"JS(
      async function refused(cmd) {
        const out = [];
        const n = 16 * 1024 * 1024;
        for (const args of [new Uint8Array(n), {key: 'k', kind: 'x', payload: new Uint8Array(n)},
                            {text: 'x'.repeat(n)}]) {
          try { await __webshell__.invoke(cmd, args); out.push('ok'); }
          catch (e) { out.push(String(e).split(';')[0]); }
        }
        return out.join('|');
      }
    )JS";
    // The frame has another origin with no grant, so its echo calls are refused because of where
    // they come from.
    other.route("/frame",
                {200,
                 "text/html",
                 frame_page(big + "refused('echo').then(r => parent.postMessage(r, '*'));"),
                 {}});
    // The page itself calls put, which its origin is not granted. Meanwhile it loops on whoami
    // until both results are in. cheapWrong counts any answer that names a window other than
    // "main".
    server.route("/", {200,
                       "text/html",
                       "<!doctype html><body>remote<script>" + big + R"JS(
      window.frameResult = '';
      window.cheap = 0;
      window.cheapWrong = 0;
      addEventListener('message', e => { window.frameResult = e.data; });
      window.ownResult = '';
      refused('put').then(r => { window.ownResult = r; });
      (async () => {
        while (window.frameResult === '' || window.ownResult === '') {
          const v = await __webshell__.invoke('whoami');
          if (v.window !== 'main') window.cheapWrong++;
          window.cheap++;
        }
        window.cheapDone = true;
      })();
    </script><iframe src=')JS" +
                           other.url("/frame") + "'></iframe></body>",
                       {}});
    app::Context ctx = test_context(own_pages());
    ctx.acl = authority(remote);
    // Read before the scenario starts. The counter is global, so only its growth over the scenario
    // is compared.
    const std::uint64_t before = webview::request_body_bytes_read();
    auto ran = run_scenario(
        std::move(ctx),
        [&](app::App& a) {
            auto main =
                app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/"))).build();
            ASSERT_TRUE(main);
            WebKitWebView* v = view_of(*main);
            ASSERT_TRUE(wait_page(v, server.url("/"), kPatience));
            // The loop ends only after all six refused calls have settled, and each of them may
            // have to push 16 MiB to the shell.
            ASSERT_TRUE(wait_js(v, "window.cheapDone === true", "true", std::chrono::minutes(5)));
            const std::string frame_refusal = "command echo is not allowed here";
            const std::string own_refusal = "command put is not allowed here";
            EXPECT_EQ(eval_js(v, "window.frameResult").value_or(""),
                      frame_refusal + "|" + frame_refusal + "|" + frame_refusal);
            EXPECT_EQ(eval_js(v, "window.ownResult").value_or(""),
                      own_refusal + "|" + own_refusal + "|" + own_refusal);
            EXPECT_EQ(eval_js(v, "window.cheapWrong").value_or(""), "0");
            const int cheap = std::stoi(eval_js(v, "window.cheap").value_or("0"));
            EXPECT_GE(cheap, 1);
            // Each cheap call's body is "{}": nothing else was read.
            EXPECT_EQ(webview::request_body_bytes_read() - before, 2u * cheap);

            const std::uint64_t admitted = webview::request_body_bytes_read();
            // echo is granted here, so its whole 1 MiB body is read (1 << 20 = 1048576 bytes)
            // before echo turns raw bytes down with its own error.
            EXPECT_EQ(settle(v, call("echo", "new Uint8Array(1 << 20)")), "err:raw bytes");
            EXPECT_EQ(webview::request_body_bytes_read() - admitted, 1u << 20);
        },
        builder());
    EXPECT_TRUE(ran) << ran.error();
}

TEST(Bridge, DecodingErrorsAndUnknownCommandsRejectThePromise) {
    on_own_page([&](app::App& a, WebKitWebView* v) {
        // The start of every per-key error. Each expected text below completes it with the key's
        // name, the command and the reason.
        const std::string arg = R"(err:invalid argument ")";
        // An expression and the exact settle text it must give.
        struct Row {
            std::string expr;
            std::string want;
        };
        const std::vector<Row> rows = {
            {call("put", "{key: 'k', kind: 'action', payload: [1, 2, 255]}"),
             R"(ok:{"key":"k","kind":"action","size":3})"},
            {call("put", "{kind: 'action', payload: [1]}"),
             arg + R"(key" of command "put": the key is missing)"},
            {call("put", "{key: 'k', payload: [1]}"),
             arg + R"(kind" of command "put": the key is missing)"},
            {call("put", "{key: 'k', kind: 'action', payload: [1, 256]}"),
             arg + R"(payload" of command "put": element 1 is 256, not an integer from 0 to 255)"},
            {call("put", "{key: 'k', kind: 'action', payload: 'AQID'}"),
             arg + R"(payload" of command "put": expected an array of integers from 0 to 255, )"
                   R"(found a string)"},
            {call("put", "{key: 7, kind: 'action', payload: []}"),
             arg + R"(key" of command "put": expected a string, found a number)"},
            {call("put", "{key: 'k', kind: 'a', payload: [1], app: 1, window: 'x'}"),
             R"(ok:{"key":"k","kind":"a","size":1})"},
            {call("put", "new Uint8Array([1, 2])"),
             arg + R"(key" of command "put": the arguments are raw bytes, not a JSON object)"},
            {call("list", "{kind: null}"), "ok:null"},
            {call("list"), "ok:null"},
            {call("list", "{kind: ''}"), R"(ok:"")"},
            {call("list", "{kind: 3}"),
             arg + R"(kind" of command "list": expected a string or null, found a number)"},
            {call("echo", "[1, 2]"),
             R"(err:invalid arguments of command "echo": expected a JSON object, found an array)"},
            {call("echo", "'text'"),
             R"(err:invalid arguments of command "echo": expected a JSON object, found a )"
             R"(string)"},
            {call("echo", "{s: 'caf\\u00e9 \\ud83d\\ude00'}"),
             "ok:{\"s\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
            {call("echo", "{s: '\\ud800'}"),
             R"(err:invalid arguments of command "echo": invalid JSON at byte 6: lone )"
             R"(surrogate escape)"},
            {call("raw_size", "new Uint8Array(1000)"), "ok:1000"},
            // Byte arrays anywhere inside the arguments arrive as arrays of
            // their bytes.
            {call("echo", "{a: new Uint8Array([1, 2, 3]), n: 1}"), R"(ok:{"a":[1,2,3],"n":1})"},
            {call("echo", "{a: [7, new Uint16Array([258]), {'k\"y': new ArrayBuffer(2)}]}"),
             R"(ok:{"a":[7,[2,1],{"k\"y":[0,0]}]})"},
            {call("echo",
                  "{d: new DataView(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2), "
                  "s: new Uint8Array([1, 2, 3, 4]).subarray(1, 3), e: new Uint8Array(0)}"),
             R"(ok:{"d":[8,7],"s":[2,3],"e":[]})"},
            {"(() => { const u = new Uint8Array([5]); return " + call("echo", "{x: u, y: [u, u]}") +
                 "; })()",
             R"(ok:{"x":[5],"y":[[5],[5]]})"},
            {call("echo", "{t: {toJSON: () => new Uint8Array([4])}, when: new Date(0)}"),
             R"(ok:{"t":[4],"when":"1970-01-01T00:00:00.000Z"})"},
            {call("put", "{key: 'k', kind: 'a', payload: new Uint8Array(3000).fill(9)}"),
             R"(ok:{"key":"k","kind":"a","size":3000})"},
            {call("sum_bytes", "{payload: new Uint8Array(1 << 20).map((_, i) => i & 255)}"),
             R"(ok:{"size":1048576,"sum":133693440})"},
            {call("sum_bytes", "{payload: Array.from({length: 5000}, (_, i) => i & 255)}"),
             R"(ok:{"size":5000,"sum":629340})"},
            {call("put",
                  "{key: 'k', kind: 'a', payload: Array.from({length: 5000}, "
                  "(_, i) => i === 4000 ? 256 : 1)}"),
             arg + R"(payload" of command "put": element 4000 is 256, not an integer from 0 )"
                   R"(to 255)"},
            {call("put", "{kind: 'a', payload: new Uint8Array(10)}"),
             arg + R"(key" of command "put": the key is missing)"},
            {call("put", "{key: new Uint8Array(1), kind: 'a', payload: []}"),
             arg + R"(key" of command "put": expected a string, found an array)"},
            {call("decline"), not_found("decline")},
            {call("forget"), R"(err:command "forget" ended without an answer)"},
            {call("module:counter/add", "{n: 41}"), "ok:42"},
            {call("module:ghost/boo"), not_found("module:ghost/boo")},
            {call("window_of"), R"(ok:"main")"},
            {invoke_expr("42"), "err:the command name must be a string"},
        };
        // Added after the rows are built but before any of them is evaluated, so
        // module:counter/add with n 41 answers 42. module:ghost/boo stays unknown.
        ASSERT_TRUE(a.add_module(std::make_unique<CounterModule>()));
        // Typed arrays are sent as arrays of their bytes. Uint16Array([258]) holds 0x0102, stored
        // low byte first on this machine, which gives [2,1]. The DataView at offset 1 with length
        // 2 gives [8,7]. The sums check out: 1 MiB of i & 255 has each value 4096 times, 32640 ×
        // 4096 = 133693440. For 5000 elements, 19 full cycles of 256 give 620160, plus 0 to 135
        // gives 9180, for 629340.
        for (const Row& r : rows) EXPECT_EQ(settle(v, r.expr), r.want) << r.expr;

        // Bodies the bridge would never send.
        const std::string raw_fetch =
            "fetch('ipc://localhost/echo', {method: 'POST', headers: {'Content-Type': "
            "'application/json'}, body: BODY}).then(async r => r.status + ' ' + "
            "JSON.stringify(await r.json()))";
        // regex_replace reads the replacement as a format string, so a body holding '$' would be
        // changed. None of the bodies below holds one.
        auto with_body = [&](std::string body) {
            return std::regex_replace(raw_fetch, std::regex("BODY"), body);
        };
        // '{"a":' is 5 bytes long, so the text runs out at byte 5 while a value is still expected.
        // The answer is a 400 whose JSON-string body is stringified again, which doubles the
        // escaping.
        EXPECT_EQ(settle(v, with_body("'{\"a\":'")),
                  R"(ok:"400 \"invalid arguments of command \\\"echo\\\": invalid JSON at )"
                  R"(byte 5: unexpected end of text, expected a value\"")")
            << "an incomplete body";
        // Bytes 0 to 5 spell `{"a":"`. Byte 6 is 0xc3, which starts a two-byte sequence, but the
        // next byte, 0x28, cannot continue it, so the decoder reports invalid UTF-8 at byte 6.
        EXPECT_EQ(settle(v, with_body("new Uint8Array([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, "
                                      "0xc3, 0x28, 0x22, 0x7d])")),
                  R"(ok:"400 \"invalid arguments of command \\\"echo\\\": invalid JSON at )"
                  R"(byte 6: invalid UTF-8\"")");
        // An empty body is read as an empty object, so echo answers {} with status 200.
        EXPECT_EQ(settle(v, with_body("''")), R"(ok:"200 {}")");
    });
}

TEST(Bridge, FortyMebibytesRoundTripWhileThePageKeepsTicking) {
    on_own_page([&](app::App&, WebKitWebView* v) {
        // Main-loop turns while the call is in flight: the window's own
        // thread is never held by the call.
        int ui_ticks = 0;
        // A 20 ms main-loop timer that counts into ui_ticks. It is removed at the end of the
        // lambda, so the callback never writes to ui_ticks after that local is gone.
        guint timer = g_timeout_add(
            20,
            [](gpointer p) noexcept -> gboolean {
                // The captureless lambda converts to a plain function pointer, which is what
                // g_timeout_add takes. `p` is the address of ui_ticks.
                ++*static_cast<int*>(p);
                // Returning TRUE keeps the source alive until g_source_remove.
                return TRUE;
            },
            &ui_ticks);
        // The payload mixes in i >> 11, so the byte pattern does not repeat every 256 elements,
        // and a shifted or reordered answer would show up as a difference. `during` counts
        // page-timer ticks of 10 ms between sending the call and its answer. At least 3 ticks
        // means the page's own thread kept running.
        const std::string round_trip = R"JS((async () => {
                const n = 40 * 1024 * 1024;
                const payload = new Array(n);
                for (let i = 0; i < n; i++) payload[i] = (i * 7 + (i >> 11)) & 255;
                let ticks = 0;
                const timer = setInterval(() => ticks++, 10);
                const pending = __webshell__.invoke('echo_bytes', {payload});
                const before = ticks;
                await new Promise(r => setTimeout(r, 0));
                const back = await pending;
                const during = ticks - before;
                clearInterval(timer);
                if (!Array.isArray(back) || back.length !== n) return 'length ' + back.length;
                for (let i = 0; i < n; i++)
                    if (back[i] !== payload[i]) return 'differs at ' + i;
                return 'same, ticking=' + (during >= 3);
            })())JS";
        const int ui_before = ui_ticks;
        // The generous timeout covers building, sending, echoing and comparing 40 × 1024 × 1024
        // numbers.
        EXPECT_EQ(settle(v, round_trip, std::chrono::minutes(5)), R"(ok:"same, ticking=true")");
        // At least 3 main-loop ticks of 20 ms passed during the settle, so the shell's main loop
        // was not blocked for the whole call.
        EXPECT_GE(ui_ticks - ui_before, 3);
        // Must run before ui_ticks goes out of scope.
        g_source_remove(timer);
    });
}

TEST(Bridge, HundredConcurrentCallsEachAnsweredOnceAndTasksInCompletionOrder) {
    on_own_page([&](app::App&, WebKitWebView* v) {
        const int before = handled_calls().load();
        // Every tenth call (i % 10 === 9) goes to the refused command "nope", which gives 10
        // rejections and 90 echoes. settled counts each promise's outcomes, and the 200 ms pause
        // gives any duplicate answer time to arrive before every count is checked to be 1.
        const std::string many = R"JS((async () => {
                const settled = new Array(100).fill(0);
                const calls = [];
                for (let i = 0; i < 100; i++) {
                    const p = i % 10 === 9
                        ? __webshell__.invoke('nope', {i})
                        : __webshell__.invoke('echo', {i});
                    calls.push(p.then(v => { settled[i]++; return v.i === i; },
                                      e => { settled[i]++; return i % 10 === 9; }));
                }
                const ok = await Promise.all(calls);
                await new Promise(r => setTimeout(r, 200));  // any late second answer
                return ok.every(x => x) && settled.every(n => n === 1);
            })())JS";
        EXPECT_EQ(settle(v, many), "ok:true");
        // Only the 90 echoes reach a handler. The 10 refused calls add nothing to the count.
        EXPECT_EQ(handled_calls().load() - before, 90);  // refused calls never ran

        // All three waits start together and push their value when they finish. "50,300,600" is
        // completion order, which only comes out if the waits overlap; handling them one after
        // another in call order would give 600 first.
        const std::string order = R"JS((async () => {
                const done = [];
                await Promise.all([600, 300, 50].map(ms =>
                    __webshell__.invoke('wait', {ms}).then(v => done.push(v))));
                return done.join(',');
            })())JS";
        EXPECT_EQ(settle(v, order), R"(ok:"50,300,600")");
    });
}

TEST(Bridge, CheapCallsPassSlowOnesAndCallsOfAGonePageAreDropped) {
    on_own_page([&](app::App&, WebKitWebView* v) {
        // A counter of sleeps that have begun, taken now so that only this test's sleeps are
        // counted.
        const int before = sleeps_started().load();
        // Far more slow calls than there are workers, then a main-lane and
        // a quick-lane call: both answer before any slow one does.
        const std::string overtake = R"JS((async () => {
                const order = [];
                window.slow = [];
                for (let i = 0; i < 40; i++)
                    slow.push(__webshell__.invoke('sleep', {ms: 3000}).then(() => order.push('slow')));
                await new Promise(r => setTimeout(r, 100));
                await Promise.all([
                    __webshell__.invoke('whoami').then(() => order.push('main')),
                    __webshell__.invoke('window_of').then(() => order.push('quick'))]);
                return order.join(',');
            })())JS";
        const std::string order = settle(v, overtake);
        EXPECT_TRUE(order == R"(ok:"main,quick")" || order == R"(ok:"quick,main")") << order;

        // The page goes; its slow calls that have not started never run.
        webkit_web_view_reload(v);
        // The new document has no window.slow, so this wait tells the new page apart from the old
        // one. The wait_page after it then checks the address.
        ASSERT_TRUE(wait_js(v, "typeof window.slow", "undefined", kPatience));
        ASSERT_TRUE(wait_page(v, asset_url("/index.html"), kPatience));
        // The new page's bridge works even while the old page's sleeps may still be running.
        EXPECT_EQ(settle(v, call("echo", "{after: 1}")), R"(ok:{"after":1})");
        // Gives the workers a second to start anything that would still run after the old page
        // went.
        run_for(std::chrono::seconds(1));
        // Some sleeps had begun before the reload, so the count is above zero. The upper bound
        // fails if queued calls of the old page went on to start after it went.
        const int started = sleeps_started().load() - before;
        EXPECT_GT(started, 0);
        EXPECT_LE(started, 16) << "calls of the gone page ran";
    });
}

// A request that a page sent before it went can reach the shell after the
// page that followed has come (the engine holds a leaving page's requests
// back): it is dropped, not run as a call of the new page.
TEST(Bridge, ACallOfAPageThatWentIsDroppedWhenItArrivesLate) {
    on_remote_page([&](WebKitWebView* v, const std::string& remote) {
        // A hand-made identity and call, not the page bridge's own, so the test controls what is
        // sent after the reload.
        const std::string gone = issued_identity(v);
        const int before = handled_calls().load();
        // The first call with this identity runs and answers while its page is still there.
        EXPECT_EQ(post_by_hand(v, "echo?page=" + gone + "&call=1", R"({"n":1})"),
                  R"(ok:"200 {\"n\":1}")");
        // A marker on the old document. Its absence after the reload shows that a new document has
        // replaced it.
        ASSERT_EQ(settle(v, "window.left = 1"), "ok:1");
        webkit_web_view_reload(v);
        ASSERT_TRUE(wait_js(v, "typeof window.left", "undefined", kPatience));
        ASSERT_TRUE(wait_page(v, remote + "/", kPatience));
        // A new call, a repeat of call 1, an ack and a leave notice are all answered 410 once the
        // page that owned the identity has gone.
        for (const char* query : {"&call=2", "&call=1", "&ack=1", "&left=1"}) {
            EXPECT_EQ(post_by_hand(v, "echo?page=" + gone + query, R"({"n":2})"),
                      R"(ok:"410 \"command \\\"echo\\\" was dropped: the page that made )"
                      R"(the call has gone\"")")
                << query;
        }
        // A fresh identity from the new page works as usual.
        EXPECT_EQ(post_by_hand(v, "echo?page=" + issued_identity(v) + "&call=1", R"({"n":3})"),
                  R"(ok:"200 {\"n\":3}")");
        // Only call 1 of the gone identity and call 1 of the fresh one ran.
        EXPECT_EQ(handled_calls().load() - before, 2);
    });
}

// A page that comes back from the back-forward cache is the same document,
// with the same bridge: its calls after it came back still run.
TEST(Bridge, APageBackFromTheCacheStillCalls) {
    on_remote_page([&](WebKitWebView* v, const std::string& remote) {
        // `stayed` survives only if the same document comes back. `shown` records pageshow's
        // persisted flag, which is true only for a page restored from the back-forward cache.
        ASSERT_EQ(settle(v,
                         "(window.stayed = 'yes', addEventListener('pageshow', e => "
                         "window.shown = String(e.persisted)), 1)"),
                  "ok:1");
        EXPECT_EQ(settle(v, call("echo", "{n: 1}")), R"(ok:{"n":1})");
        // Navigates from inside the page, so the history entry is one that history.back can return
        // to.
        ASSERT_TRUE(eval_js(v, "location.href = '/next'"));
        ASSERT_TRUE(wait_page(v, remote + "/next", kPatience));
        ASSERT_TRUE(eval_js(v, "history.back()"));
        ASSERT_TRUE(wait_page(v, remote + "/", kPatience));
        // Without a restore from the cache the test would prove nothing about the old bridge, so
        // this is asserted.
        ASSERT_TRUE(wait_js(v, "String(window.shown)", "true", kPatience))
            << "the page did not come back from the cache";
        EXPECT_EQ(settle(v, "window.stayed"), R"(ok:"yes")");
        // The restored document's bridge still answers a new call.
        EXPECT_EQ(settle(v, call("echo", "{n: 2}")), R"(ok:{"n":2})");
    });
}

// A call sent again with the same identity is answered by its first run;
// acknowledged, it runs no more. Addresses with a malformed identity are
// refused before any command runs.
TEST(Bridge, ACallSentAgainRunsOnce) {
    on_remote_page([&](WebKitWebView* v, const std::string&) {
        const std::string page = issued_identity(v);
        // Sends a hand-made POST to echo with the given query. The answer comes back as
        // ok:"<status> <text>".
        auto send = [&](const std::string& query, const std::string& body) {
            return post_by_hand(v, "echo?" + query, body);
        };
        const int before = handled_calls().load();
        const std::string first = "page=" + page + "&call=1";
        // Call 1 runs with n=1. Its repeat carries n=2 but gets the kept answer of the first run,
        // and the body is ignored.
        EXPECT_EQ(send(first, R"({"n":1})"), R"(ok:"200 {\"n\":1}")");
        EXPECT_EQ(send(first, R"({"n":2})"), R"(ok:"200 {\"n\":1}")");
        // An ack takes no body and answers null. After it, a repeat of call 1 is rejected with 400
        // instead of running again.
        EXPECT_EQ(send("page=" + page + "&ack=1", ""), R"(ok:"200 null")");
        EXPECT_EQ(send(first, R"({"n":3})"),
                  R"(ok:"400 \"command \\\"echo\\\" was sent again after its answer was )"
                  R"(delivered; it did not run again\"")");
        // Another bridge's identity is another call.
        EXPECT_EQ(send("page=" + issued_identity(v) + "&call=1", R"({"n":4})"),
                  R"(ok:"200 {\"n\":4}")");
        // A call may carry acks: ack=2,9 names this call itself and a call that was never made,
        // and call 2 still runs.
        EXPECT_EQ(send("page=" + page + "&call=2&ack=2,9", R"({"n":5})"), R"(ok:"200 {\"n\":5}")");
        // An identity the shell did not issue runs nothing.
        for (const std::string& made_up :
             {std::string(32, 'd'), page.substr(0, 16) + std::string(16, 'f')}) {
            EXPECT_EQ(send("page=" + made_up + "&call=1", R"({"n":6})"),
                      R"(ok:"410 \"command \\\"echo\\\" was dropped: the page that made the )"
                      R"(call has gone\"")");
        }
        // The three runs are n=1, n=4 and n=5. Repeats, acks and made-up identities ran nothing.
        EXPECT_EQ(handled_calls().load() - before, 3);

        const std::string malformed[] = {
            "page=" + page,                                 // neither a call nor an ack
            "call=1",                                       // no identity
            "page=" + std::string(31, 'c') + "&call=1",     // identity too short
            "page=" + std::string(32, 'C') + "&call=1",     // upper case
            "page=" + page + "&call=0",                     // numbers start at 1
            "page=" + page + "&call=01",                    // no leading zeros
            "page=" + page + "&call=9007199254740992",      // past what a page counts
            "page=" + page + "&call=1&call=2",              // twice
            "page=" + page + "&call=1&extra=1",             // unknown
            "page=new&call=1",                              // asks for an identity, or calls?
            "page=" + page + "&ack=1&try=1",                // an attempt of no call
            "page=" + page + "&call=1&try=0",               // attempts count from 1
            "page=" + page + "&left=0",                     // leaving is said one way
            "page=" + page + "&call=1&",                    // empty item
            "page=" + page + "&ack=1,,2",                   // empty number
            "page=" + page + "&piece=0&pieces=2",           // a piece of no call
            "page=" + page + "&call=1&piece=0",             // of how many?
            "page=" + page + "&call=1&pieces=2",            // which piece?
            "page=" + page + "&call=1&piece=2&pieces=2",    // past the last
            "page=" + page + "&call=1&piece=0&pieces=1",    // one piece is no pieces
            "page=" + page + "&call=1&piece=00&pieces=2",   // no leading zeros
            "page=" + page + "&call=1&piece=0&pieces=129",  // past what the body limit allows
            "page=" + page + "&ack=" +
                [] {  // too many
                    // Builds an ack list of the 257 numbers from 1 to 257.
                    std::string s = "1";
                    for (int i = 2; i <= 257; ++i) s += "," + std::to_string(i);
                    return s;
                }(),
        };
        for (const std::string& query : malformed) {
            SCOPED_TRACE(query);
            EXPECT_EQ(send(query, "{}"), R"(ok:"400 \"not a command address: )"
                                         R"(ipc://localhost/echo?)" +
                                             query.substr(0, 200 - 21) + R"(\"")");
        }
        // None of the malformed addresses ran a command.
        EXPECT_EQ(handled_calls().load() - before, 3);
    });
}

// A call sent in pieces is read as one body, each piece once and in order;
// every piece passes the access check, and a call whose pieces disagree, come
// out of order or stop coming (the page went) runs nothing.
TEST(Bridge, ACallInPiecesIsReadAsOneBody) {
    on_remote_page([&](WebKitWebView* v, const std::string& remote) {
        const std::string page = issued_identity(v);
        // Sends one piece of a call to `cmd`, with `piece` holding the piece and pieces
        // parameters.
        auto send = [&](const std::string& cmd, int call, std::string_view piece,
                        const std::string& body) {
            return post_by_hand(
                v,
                cmd + "?page=" + page + "&call=" + std::to_string(call) + "&" + std::string(piece),
                body);
        };
        // The answer to every piece but the last: the piece was received and nothing ran yet.
        const std::string received = R"(ok:"200 null")";
        // Builds the 400 answer for a call whose pieces cannot be put together, phrased as invalid
        // arguments of echo.
        auto failed = [](std::string_view reason) {
            return R"(ok:"400 \"invalid arguments of command \\\"echo\\\": )" +
                   std::string(reason) + R"(\"")";
        };
        const int before = handled_calls().load();

        // The second piece 0 brings a different body but is still answered as received. The final
        // body below shows that the first copy was kept.
        EXPECT_EQ(send("echo", 1, "piece=0&pieces=3", R"({"n":1,)"), received);
        EXPECT_EQ(send("echo", 1, "piece=0&pieces=3", R"({"x":0,)"), received);  // again
        // A piece addressed to a command the origin is not granted is refused on its own, and the
        // call's own pieces are left unchanged.
        EXPECT_EQ(send("secret", 1, "piece=1&pieces=3", R"("t":)"),
                  "ok:\"400 \\\"" + authority(remote)->refusal_text("secret") + "\\\"\"");
        EXPECT_EQ(send("echo", 1, "piece=1&pieces=3", R"("t":)"), received);
        // The last piece completes the body `{"n":1,` + `"t":` + `"ab"}`, and echo runs once on
        // it.
        EXPECT_EQ(send("echo", 1, "piece=2&pieces=3", R"("ab"})"),
                  R"(ok:"200 {\"n\":1,\"t\":\"ab\"}")");
        // A repeat of the last piece, with a different body, gets the kept answer and does not run
        // echo again.
        EXPECT_EQ(send("echo", 1, "piece=2&pieces=3", R"(x)"),
                  R"(ok:"200 {\"n\":1,\"t\":\"ab\"}")");
        EXPECT_EQ(handled_calls().load() - before, 1);

        // A call that starts at piece 1 is turned down with a message of its own, not phrased as
        // invalid arguments.
        EXPECT_EQ(send("echo", 2, "piece=1&pieces=2", "{}"),
                  R"(ok:"400 \"piece 1 of a call whose first piece never came\"")");
        EXPECT_EQ(send("echo", 3, "piece=0&pieces=3", R"({"n":)"), received);
        // Piece 1 was skipped. Piece 2 breaks the order and ends call 3.
        EXPECT_EQ(send("echo", 3, "piece=2&pieces=3", "3}"),
                  failed("piece 2 came before the pieces ahead of it"));
        EXPECT_EQ(send("echo", 4, "piece=0&pieces=2", R"({"n":)"), received);
        // Piece 1 claims 3 pieces while piece 0 said 2.
        EXPECT_EQ(send("echo", 4, "piece=1&pieces=3", "4}"),
                  failed("the pieces of the call disagree on its command or their count"));
        EXPECT_EQ(send("echo", 5, "piece=0&pieces=2", R"({"n":)"), received);
        EXPECT_EQ(handled_calls().load() - before, 1);
        // Call 5 has piece 0 in. The marker set next shows when the reload has replaced the
        // document.
        ASSERT_TRUE(eval_js(v, "window.before = 1"));
        webkit_web_view_reload(v);
        // The expression yields readyState only once the marker is gone, so "complete" means the
        // new document has fully loaded.
        ASSERT_TRUE(wait_js(v, "window.before === undefined && document.readyState", "complete",
                            kPatience));
        // The missing piece arrives after its page went, and the call is dropped.
        EXPECT_EQ(send("echo", 5, "piece=1&pieces=2", "5}"),
                  R"(ok:"410 \"command \\\"echo\\\" was dropped: the page that made the call )"
                  R"(has gone\"")");
        // Of all the calls in pieces here, only call 1 ran.
        EXPECT_EQ(handled_calls().load() - before, 1);
    });
}

// A page holding as many calls in pieces open as it may, each fed a byte at a
// time, holds no worker: another page's calls answer meanwhile. The next call
// in pieces is refused, and `pieces` is bounded by the body limit.
TEST(Bridge, OpenCallsInPiecesHoldNoWorker) {
    // The frame is the other page: it calls when asked and says when it has
    // its answers.
    const std::string frame = frame_page(
        "addEventListener('message', async () => {"
        "  try {"
        "    const got = await Promise.all(["
        "        __webshell__.invoke('echo', {n: 1}),"
        "        __webshell__.invoke('sum_bytes', {payload: new Uint8Array(70000).fill(1)})]);"
        "    parent.postMessage('ok:' + JSON.stringify(got), '*');"
        "  } catch (e) { parent.postMessage('err:' + e, '*'); }"
        "});");
    on_remote_page(
        [&](WebKitWebView* v, const std::string& remote) {
            // "/" must be up first. Then the holder page replaces it, and its same-origin frame
            // /calm is the other page.
            ASSERT_TRUE(wait_page(v, remote + "/", kPatience));
            webkit_web_view_load_uri(v, (remote + "/holder").c_str());
            // Both the frame's window and its onload flag must exist before the holder can send it
            // messages.
            ASSERT_TRUE(
                wait_js(v, "String(!!window.frames[0] && window.frameReady)", "true", kPatience));
            const int before = handled_calls().load();
            // A call is made of piece 0 (the opening), kFed one-byte pieces, and a closing piece.
            // With kFed = 40 that is 42 pieces, numbered 0 to 41.
            const std::string pieces = std::to_string(kFed + 2);
            // Opens calls 1 to 4, then shows that call 5 is turned down. It then tells the frame
            // to call, and feeds every open call one 'x' each round, pausing 50 ms between rounds.
            // `answered` records the round in which the frame's answer was first seen, and -1
            // means it never came while the calls were open.
            const std::string hold = R"JS((async () => {
                const id = await fetch('ipc://localhost/echo?page=new', {method: 'POST'})
                    .then(r => r.json());
                const post = (q, body) => fetch('ipc://localhost/echo?page=' + id + q,
                    {method: 'POST', body, headers: {'Content-Type': 'application/json'}})
                    .then(async r => r.status + ' ' + await r.text());
                const open = [1, 2, 3, 4];
                const piece = (c, i, body) => post('&call=' + c + '&piece=' + i + '&pieces=PIECES', body);
                for (const c of open) {
                    const got = await piece(c, 0, '{"s":"');
                    if (got !== '200 null') return 'piece 0 of call ' + c + ': ' + got;
                }
                const refused = await piece(5, 0, '{"s":"');
                let fed = 0, answered = -1;
                window.frameResult = '';
                frames[0].postMessage('go', '*');
                for (; fed < FED; fed++) {
                    if (answered < 0 && frameResult !== '') answered = fed;
                    const got = await Promise.all(open.map(c => piece(c, fed + 1, 'x')));
                    if (got.some(g => g !== '200 null')) return 'piece ' + (fed + 1) + ': ' + got;
                    await new Promise(r => setTimeout(r, 50));
                }
                const last = await Promise.all(open.map(c => piece(c, FED + 1, '"}')));
                window.held = {refused, answered, frame: frameResult, last};
                return 'held';
            })())JS";
            // The regex match is case-sensitive, so only the upper-case placeholders are replaced.
            // The script's own `fed` variable is untouched.
            std::string script = std::regex_replace(hold, std::regex("PIECES"), pieces);
            script = std::regex_replace(script, std::regex("FED"), std::to_string(kFed));
            ASSERT_EQ(settle(v, script, std::chrono::minutes(2)), R"(ok:"held")");
            // The limit on open calls in pieces per page is 4, and the fifth call is turned down
            // at its first piece.
            EXPECT_EQ(settle(v, "held.refused"),
                      R"(ok:"400 \"command \\\"echo\\\" was refused: its page has 4 calls in )"
                      R"(pieces open already\"")");
            // The other page's answers came while the calls were open.
            EXPECT_EQ(settle(v, "held.frame"),
                      R"(ok:"ok:[{\"n\":1},{\"size\":70000,\"sum\":70000}]")");
            // The frame answered while the four calls were still open.
            const std::string answered = settle(v, "held.answered");
            EXPECT_NE(answered, "ok:-1") << "the other page's calls had not answered";
            // Each call ran once, with its whole body.
            const std::string answer = "200 {\"s\":\"" + std::string(kFed, 'x') + "\"}";
            EXPECT_EQ(settle(v, "held.last.every(a => a === '" + answer + "')"), "ok:true")
                << settle(v, "held.last[0]");
            // The four held calls ran, plus the frame's echo and sum_bytes.
            EXPECT_EQ(handled_calls().load() - before, 4 + 2);
        },
        {{"/holder",
          "<!doctype html><body>holder<script>"
          "addEventListener('message', e => { window.frameResult = e.data; });"
          "</script><iframe src='/calm' onload='window.frameReady = true'></iframe>"
          "</body>"},
         {"/calm", frame}});
}

// What a page makes the shell keep is bounded, and no bound lets a call run
// twice: an identity let go because the page made up many more runs nothing
// again (nor does one whose page went: see the test above), and kept answers
// past their budget are let go oldest first, a repeat of one saying so.
TEST(Bridge, KeptStateIsBoundedAndNoCallRunsTwice) {
    on_remote_page([&](WebKitWebView* v, const std::string&) {
        // The text of a 410 for a gone page, already escaped twice to match settle's output of a
        // JSON string.
        const std::string dropped = R"(410 \"command \\\"echo\\\" was dropped: the page that )"
                                    R"(made the call has gone\")";
        const int before = handled_calls().load();
        // The page bridge's own first call, which takes an identity of its own.
        EXPECT_EQ(settle(v, call("echo", "{bridge: 1}")), R"(ok:{"bridge":1})");
        const std::string first = issued_identity(v);
        EXPECT_EQ(post_by_hand(v, "echo?page=" + first + "&call=1", R"({"n":1})"),
                  R"(ok:"200 {\"n\":1}")");
        // Many more identities: the least recently used goes.
        EXPECT_EQ(settle(v, R"JS((async () => {
            for (let i = 0; i < 300; i++)
                await fetch('ipc://localhost/echo?page=new', {method: 'POST'});
            return 'made';
        })())JS"),
                  R"(ok:"made")");
        // After 300 newer identities were issued, the first one has been let go. A repeat of its
        // call 1 now gets the gone-page answer and does not run again.
        EXPECT_EQ(post_by_hand(v, "echo?page=" + first + "&call=1", R"({"n":2})"),
                  "ok:\"" + dropped + "\"");
        // The page's own bridge, whose identity went too, takes a new one.
        EXPECT_EQ(settle(v, call("echo", "{bridge: 2}")), R"(ok:{"bridge":2})");

        // Unacknowledged answers of 20 MiB each: the oldest go past the budget.
        const std::string kept = issued_identity(v);
        // Each body is {"s":"…"} with 20 << 20 = 20971520 'k's, and each answer is kept until
        // acked. Five calls run, each answered 200.
        EXPECT_EQ(settle(v,
                         "(async () => { const big = JSON.stringify({s: 'k'.repeat(20 << 20)});"
                         "  const got = [];"
                         "  for (let i = 1; i <= 5; i++) {"
                         "    const r = await fetch('ipc://localhost/echo?page=" +
                             kept +
                             "&call=' + i, {method: 'POST', body: big,"
                             "        headers: {'Content-Type': 'application/json'}});"
                             "    got.push(r.status);"
                             "  }"
                             "  return got.join(','); })()",
                         std::chrono::minutes(2)),
                  R"(ok:"200,200,200,200,200")");
        // The budget is 67108864 bytes (64 MiB). With five kept answers of about 20 MiB each, the
        // oldest, call 1, was let go, and a repeat of it reports that instead of running.
        EXPECT_EQ(post_by_hand(v, "echo?page=" + kept + "&call=1", "{}"),
                  R"(ok:"400 \"command \\\"echo\\\" was sent again after its answer was let go )"
                  R"(unread, to keep the page's kept answers within 67108864 bytes; it did not )"
                  R"(run again\"")");
        // Call 5 is still kept. Its repeat returns the first answer, 20971520 + 8 characters long,
        // where the 8 are the characters of {"s":""}. The new '{}' body is ignored.
        EXPECT_EQ(settle(v, "fetch('ipc://localhost/echo?page=" + kept +
                                "&call=5', {method: 'POST', body: '{}'}).then(r => r.text())"
                                ".then(t => t.length)"),
                  "ok:" + std::to_string(20 * 1024 * 1024 + 8));

        // Two bridge echoes, the first identity's call 1, and the five large calls. Issuing
        // identities ran no command.
        EXPECT_EQ(handled_calls().load() - before, 2 + 1 + 5);
    });
}

// A page whose policy leaves the endpoint out gets the bridge's error at
// once; the bridge does not send such a call again.
TEST(Bridge, APolicyWithoutTheEndpointFailsTheCall) {
    TempHome home;
    HttpServer server;
    const std::string remote = "http://127.0.0.1:" + std::to_string(server.port());
    // connect-src 'self' leaves the ipc: endpoint out, so the page's fetch to it is blocked.
    server.route("/", {200,
                       "text/html",
                       "<!doctype html><body>remote</body>",
                       {{"Content-Security-Policy", "connect-src 'self'"}}});
    app::Context ctx = test_context(own_pages());
    ctx.acl = authority(remote);
    auto ran = run_scenario(
        std::move(ctx),
        [&](app::App& a) {
            auto main =
                app::WindowBuilder(a, "main", app::WebviewUrl::external(server.url("/"))).build();
            ASSERT_TRUE(main);
            WebKitWebView* v = view_of(*main);
            ASSERT_TRUE(wait_page(v, server.url("/"), kPatience));
            const int before = handled_calls().load();
            // The bridge rejects the call with its own message, which carries the fetch TypeError.
            const std::string result = settle(v, call("echo", "{}"));
            EXPECT_TRUE(result.starts_with(
                R"(err:command "echo" could not reach the native side: TypeError)"))
                << result;
            // The blocked call never reached a handler.
            EXPECT_EQ(handled_calls().load(), before);
        },
        builder());
    EXPECT_TRUE(ran) << ran.error();
}

// Built-in page serving and page start-up scripts on the real engine.

#include <gtest/gtest.h>

#include <regex>

#include "platform/app/csp.hpp"
#include "platform/url/url.hpp"
#include "tests/webview/test_app.hpp"

using namespace webshell;
using namespace webshell::test;

namespace {

// The configured policy. For the launcher, the served header adds the hash of kHashed to
// script-src and a nonce to style-src. A page with neither is served this policy unchanged, as the
// checks below expect.
const char* kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
// The text of the one inline script whose hash is listed for the launcher. Under script-src
// 'self', only this one of the launcher's two inline scripts may run.
const char* kHashed = "document.title='hashed script ran'";

// The style carrying kStyleNoncePlaceholder should get a fresh nonce each time the page is served.
// The second style and the second script carry no nonce or hash, so the policy blocks them.
MapAssets policy_pages() {
    std::string nonce(app::csp::kStyleNoncePlaceholder);
    std::string launcher = "<!doctype html><html><head><style nonce=\"" + nonce +
                           "\">body{color:rgb(1,2,3)}</style><style>p{color:rgb(9,9,9)}</style>"
                           "<script>" +
                           std::string(kHashed) +
                           "</script><script>document.title+=' and an unhashed one'</script>"
                           "</head><body><p>launcher</p></body></html>";
    MapAssets a;
    // The third argument lists the hash sources served with this page. It is what puts
    // sha256_source(kHashed) into the header checked in the test.
    a.page("/index.html", launcher, {sha256_source(kHashed)});
    a.page("/probe.html", "<!doctype html><body>probe page</body>");
    return a;
}

// Fetches `path` from the page and gives the response's policy header and
// the style nonce of the text that came with it.
std::pair<std::string, std::string> fetch_policy(WebKitWebView* view, std::string_view path) {
    // The 'no-store' cache mode makes every call a fresh serving with its own nonce. The regex
    // takes the first nonce attribute in the text, and the two results are joined with '|'.
    auto r = eval_async_js(view, "const r = await fetch('" + std::string(path) +
                                     "', {cache: 'no-store'}); const t = await r.text();"
                                     "const m = t.match(/nonce=\"([0-9]+)\"/);"
                                     "return r.headers.get('content-security-policy') + '|' + "
                                     "(m ? m[1] : '');");
    // A failed evaluation goes into the policy slot, so the policy comparison fails and shows the
    // reason.
    if (!r) return {"(fetch failed: " + r.error() + ")", ""};
    // The script always adds the '|' itself, and a nonce is digits only, so splitting at the last
    // '|' keeps any '|' in the header inside the first part. The second part is empty when no
    // nonce was found.
    auto bar = r->rfind('|');
    return {r->substr(0, bar), r->substr(bar + 1)};
}

}  // namespace

TEST(PageServing, PolicyHeaderWithFreshNoncesIsEnforced) {
    TempHome home;
    auto ran = run_scenario(test_context(policy_pages(), kPolicy), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        ASSERT_TRUE(w);
        WebKitWebView* view = view_of(*w);
        std::vector<std::string> nonces;
        // The first pass is the initial load and the second a reload. Each must show a nonce
        // different from the previous pass.
        for (int load = 0; load < 2; ++load) {
            SCOPED_TRACE(load);
            if (load) webkit_web_view_reload(view);
            // A reload gets a new nonce: wait until the page is the new one.
            ASSERT_TRUE(run_until([&] {
                // The short 2s wait sits inside run_until, so polling goes on. An empty nonce, or
                // one equal to the last recorded, means the old document is still shown.
                if (!wait_page(view, asset_url("/index.html"), 2s)) return false;
                auto n = eval_js(view, "document.querySelector('style').nonce");
                return n && !n->empty() && (nonces.empty() || *n != nonces.back());
            }));
            std::string nonce = *eval_js(view, "document.querySelector('style').nonce");
            // Up to 20 digits, the same form the regex in fetch_policy accepts.
            ASSERT_TRUE(std::regex_match(nonce, std::regex("[0-9]{1,20}"))) << nonce;
            nonces.push_back(nonce);
            // The header carries the nonce of the text it came with.
            auto [policy, served_nonce] = fetch_policy(view, "/index.html");
            EXPECT_NE(served_nonce, "");
            // The fetch is a separate serving of the page, so it carries a nonce of its own.
            EXPECT_NE(served_nonce, nonce);
            EXPECT_EQ(policy, std::string("default-src 'self'; script-src 'self' ") +
                                  sha256_source(kHashed) +
                                  "; style-src 'self' 'unsafe-inline' 'nonce-" + served_nonce +
                                  "'");
            // The hashed script ran, the other was blocked; the nonce-carrying
            // style applies and the other inline style does not.
            EXPECT_EQ(*eval_js(view, "document.title"), "hashed script ran");
            // Once a nonce is present, 'unsafe-inline' is ignored under the CSP rules. So only the
            // nonce style colours the body, and the p rule without a nonce is dropped.
            EXPECT_EQ(*eval_js(view, "getComputedStyle(document.body).color"), "rgb(1, 2, 3)");
            EXPECT_NE(*eval_js(view, "getComputedStyle(document.querySelector('p')).color"),
                      "rgb(9, 9, 9)");
        }
        // The document after the reload has its own nonce, not the first load's.
        EXPECT_NE(nonces[0], nonces[1]);
        EXPECT_TRUE(save_snapshot(view, "page-policy"));

        // "/probe" is served by "/probe.html"; unknown paths by the launcher.
        webkit_web_view_load_uri(view, asset_url("/probe").c_str());
        ASSERT_TRUE(wait_page(view, asset_url("/probe")));
        EXPECT_EQ(dom_text(view), "probe page");
        // A page with no nonces or hashes is served the configured policy exactly.
        EXPECT_EQ(fetch_policy(view, "/probe").first, kPolicy)
            << "a page without nonces or hashes keeps the configured policy";
        webkit_web_view_load_uri(view, asset_url("/no/such/page").c_str());
        ASSERT_TRUE(wait_page(view, asset_url("/no/such/page")));
        EXPECT_EQ(dom_text(view), "launcher");
    });
    EXPECT_TRUE(ran) << ran.error();
}

namespace {

// freeze feeds freeze_prototype and global_api feeds with_global_api, which decides whether the
// context's global API scripts reach the page.
struct ScriptCase {
    bool freeze;
    bool global_api;
};

// Starts on the built-in page, then moves by the page's own script to a remote page with a
// same-origin frame. On each it checks that Object.prototype is frozen exactly when freeze is set,
// and that window.moduleApi exists exactly when global_api is set.
void check_page_scripts(const ScriptCase& c) {
    TempHome home;
    HttpServer server;
    server.route("/remote.html",
                 {200,
                  "text/html",
                  "<!doctype html><body>remote<iframe id=f src=\"/inner.html\"></iframe></body>",
                  {}});
    server.route("/inner.html", {200, "text/html", "<!doctype html><body>inner</body>", {}});
    MapAssets assets;
    assets.page("/index.html", "<!doctype html><body>builtin</body>");
    // No policy is configured here; the third argument passes the freeze setting through.
    app::Context ctx = test_context(std::move(assets), std::nullopt, c.freeze);
    ctx.config.app.with_global_api = c.global_api;
    // The single global API script only defines window.moduleApi, so its typeof tells whether the
    // scripts were injected.
    ctx.global_api_scripts = std::vector<std::string>{"window.moduleApi = {ready: true};"};
    auto ran = run_scenario(std::move(ctx), [&](app::App& a) {
        auto w = app::WindowBuilder(a, "main", app::WebviewUrl::app("index.html")).build();
        ASSERT_TRUE(w);
        WebKitWebView* view = view_of(*w);
        // The expected results are kept as the strings the page's expressions return: a
        // stringified boolean and a typeof result.
        const std::string frozen = c.freeze ? "true" : "false";
        const std::string api = c.global_api ? "object" : "undefined";
        ASSERT_TRUE(wait_page(view, asset_url("/index.html")));
        EXPECT_EQ(*eval_js(view, "String(Object.isFrozen(Object.prototype))"), frozen);
        EXPECT_EQ(*eval_js(view, "typeof window.moduleApi"), api);

        // A remote page reached by the page's own navigation, and its frame.
        ASSERT_TRUE(eval_js(view, "location.href='" + server.url("/remote.html") + "'"));
        ASSERT_TRUE(wait_page(view, server.url("/remote.html")));
        // The frame is read only once its document is complete. It is same-origin, so
        // contentWindow's objects are reachable.
        ASSERT_TRUE(
            wait_js(view, "document.getElementById('f').contentDocument.readyState", "complete"));
        EXPECT_EQ(*eval_js(view, "String(Object.isFrozen(Object.prototype))"), frozen);
        EXPECT_EQ(*eval_js(view,
                           "String(document.getElementById('f').contentWindow.Object.isFrozen("
                           "document.getElementById('f').contentWindow.Object.prototype))"),
                  frozen);
        // The global API expectation on the remote page is the same as on the built-in one.
        EXPECT_EQ(*eval_js(view, "typeof window.moduleApi"), api);
    });
    EXPECT_TRUE(ran) << ran.error();
}

}  // namespace

TEST(PageScripts, PrototypeFrozenInBuiltInRemoteAndFramedPages) {
    check_page_scripts({true, false});
}
TEST(PageScripts, NothingInjectedWhenTurnedOff) {
    check_page_scripts({false, false});
}
// Freezing stays on, so this case differs from the first only in the global API.
TEST(PageScripts, ModuleGlobalsOnlyWhenTheConfigurationAsks) {
    check_page_scripts({true, true});
}

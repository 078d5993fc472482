/*
 * Checks the path from a request path to a served page. `asset_key` normalises the path into a
 * lookup key, and `serve_asset` looks it up in a `MapAssets` store with fallbacks that end at
 * "/index.html". It then attaches a content type and, when a policy is configured, a
 * Content-Security-Policy completed with fresh nonces and the page's hashes. It also checks
 * `csp::complete_policy` directly, the spread of `csp::random_nonce`, `StateMap`'s
 * one-value-per-type rule, and how `data_dir` and `cache_dir` derive per-application directories
 * from an injected environment lookup.
 */
#include "platform/app/asset_serving.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/app/csp.hpp"
#include "platform/app/data_dir.hpp"
#include "platform/app/state.hpp"
#include "platform/runtime/fatal.hpp"
#include "tests/harness/harness.hpp"

namespace app = webshell::app;
using webshell::test::MapAssets;

namespace {

// Copies the body bytes into a string so bodies can be compared as text and searched with a regex.
std::string text_of(const app::ServedAsset& s) {
    return std::string(s.body.begin(), s.body.end());
}

// A configured policy with no nonces or hashes, so every source that appears beyond it in the
// expected output was added by `serve_asset`.
const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

}  // namespace

// In the cases, empty and "/" become "/index.html", one trailing slash and any query or fragment
// are dropped, and a doubled leading slash collapses. Percent escapes decode to bytes, with %FF
// (invalid UTF-8) becoming the three bytes of U+FFFD and a lone "%" kept as is. A missing leading
// slash is added, and "/x//" loses only one slash.
TEST(AssetKey, NormalisesRequestPaths) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/probe", "/probe"},
        {"/probe/", "/probe"},
        {"/a/b.html?x=1#f", "/a/b.html"},
        {"//index.html", "/index.html"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
        {"/bad%FF", "/bad\xEF\xBF\xBD"},
        {"/100%", "/100%"},
        {"index.html", "/index.html"},
        {"/x//", "/x/"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::asset_key(c.path), c.key) << c.path;
}

// The cases show which key serves each path. An exact key wins ("/app.js"), then the key plus
// ".html" ("/probe"), then "index.html" inside a directory ("/docs"), and finally the root
// launcher. Lookup is case-sensitive, so "/PROBE.HTML" ends at the launcher.
TEST(ServeAsset, FallsBackInOrderAndEndsAtTheLauncher) {
    MapAssets assets;
    assets.page("/index.html", "launcher")
        .page("/probe.html", "probe")
        .page("/docs/index.html", "docs");
    assets.page("/app.js", "js");
    app::SecurityConfig security;
    struct Case {
        const char* path;
        const char* key;
        const char* body;
    } cases[] = {
        {"/", "/index.html", "launcher"},
        {"", "/index.html", "launcher"},
        {"/probe", "/probe.html", "probe"},
        {"/probe.html?x#y", "/probe.html", "probe"},
        {"/docs", "/docs/index.html", "docs"},
        {"/docs/", "/docs/index.html", "docs"},
        {"/missing", "/index.html", "launcher"},
        {"/PROBE.HTML", "/index.html", "launcher"},
        {"/app.js", "/app.js", "js"},
    };
    for (const auto& c : cases) {
        auto served = app::serve_asset(assets, security, c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
        EXPECT_EQ(text_of(*served), c.body) << c.path;
    }
    EXPECT_EQ(app::serve_asset(assets, security, "/app.js")->content_type,
              "text/javascript; charset=utf-8");
    // With no policy in `security`, no CSP is attached.
    EXPECT_FALSE(app::serve_asset(assets, security, "/app.js")->csp);

    // Without a launcher to fall back to, the chain ends in an error that names the requested
    // path.
    MapAssets empty;
    auto none = app::serve_asset(empty, security, "/x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "asset not found: /x");
}

TEST(ServeAsset, CompletesThePolicyWithFreshNoncesAndHashes) {
    MapAssets assets;
    // The page holds two style-nonce placeholders and one inline script. The third argument to
    // `page` is the hash list stored with that page.
    std::string page =
        std::string("<style nonce=\"") + std::string(app::csp::kStyleNoncePlaceholder) +
        "\"></style><style nonce=\"" + std::string(app::csp::kStyleNoncePlaceholder) +
        "\"></style><script>x()</script>";
    assets.page("/index.html", page, {"'sha256-AAA='"});
    assets.page("/probe.html", "<script>y()</script>", {"'sha256-BBB='"});
    app::SecurityConfig security;
    security.csp = kPolicy;

    auto first = app::serve_asset(assets, security, "/");
    auto second = app::serve_asset(assets, security, "/");
    ASSERT_TRUE(first && second);
    // Served nonces are runs of decimal digits; the capture group collects each one in page order.
    std::regex nonce_attr("nonce=\"([0-9]+)\"");
    auto nonces_of = [&](const std::string& text) {
        std::vector<std::string> out;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), nonce_attr);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    std::vector<std::string> a = nonces_of(text_of(*first)), b = nonces_of(text_of(*second));
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NE(a[0], a[1]) << "each occurrence gets its own nonce";
    EXPECT_NE(a[0], b[0]) << "each load gets fresh nonces";
    // The page's script hash is appended to script-src and each style nonce to style-src in page
    // order. The other directives keep their text.
    EXPECT_EQ(*first->csp,
              "default-src 'self'; script-src 'self' 'sha256-AAA='; style-src 'self' "
              "'unsafe-inline' 'nonce-" +
                  a[0] + "' 'nonce-" + a[1] + "'; img-src 'self' data:");
    // Every placeholder in the body was replaced by a nonce.
    EXPECT_EQ(text_of(*first).find(app::csp::kStyleNoncePlaceholder), std::string::npos);

    auto probe = app::serve_asset(assets, security, "/probe");
    ASSERT_TRUE(probe);
    // The probe page has a script hash but no style nonces, so only script-src grows.
    EXPECT_EQ(*probe->csp,
              "default-src 'self'; script-src 'self' 'sha256-BBB='; style-src 'self' "
              "'unsafe-inline'; img-src 'self' data:")
        << "style-src stays as configured without nonces or style hashes";

    // With this flag set, the configured policy is served unchanged even though the page has
    // nonces and hashes.
    security.dangerous_disable_asset_csp_modification = true;
    auto raw = app::serve_asset(assets, security, "/");
    EXPECT_EQ(*raw->csp, kPolicy);
}

// The first call adds 'self' to a script-src that lacks it, appends the nonce "'nonce-7'", and
// creates the missing style-src with 'self' plus the style hash. It also rewrites ";" as "; ".
// When there is nothing to add, the policy comes back as given.
TEST(CompletePolicy, AddsSelfAndMissingDirectives) {
    std::vector<std::uint64_t> script{7};
    std::vector<app::PolicyHash> hashes{{app::HashKind::Style, "'sha256-S='"}};
    EXPECT_EQ(
        app::csp::complete_policy("default-src 'none';script-src https:", script, {}, hashes),
        "default-src 'none'; script-src https: 'self' 'nonce-7'; style-src 'self' 'sha256-S='");
    EXPECT_EQ(app::csp::complete_policy("script-src 'self'", {}, {}, {}), "script-src 'self'");
    // A source that merely contains 'self' as a substring does not count.
    EXPECT_EQ(app::csp::complete_policy("script-src 'self'x", script, {}, {}),
              "script-src 'self'x 'self' 'nonce-7'");
}

// Distinctness of 64 draws is what a random 64-bit source gives with near certainty, and a
// counter-free fixed value would fail.
TEST(CspNonces, ComeFromTheRandomSource) {
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) seen.insert(app::csp::random_nonce());
    EXPECT_EQ(seen.size(), 64u);
}

// `get` returns a pointer to the value of that type, or null when none is managed. A second
// `manage` of an existing type is fatal and leaves the first value in place.
TEST(StateMap, OneValuePerTypeAndASecondIsFatal) {
    app::StateMap state;
    state.manage(std::string("one"));
    state.manage(42);
    EXPECT_EQ(*state.get<std::string>(), "one");
    EXPECT_EQ(*state.get<int>(), 42);
    EXPECT_EQ(state.get<double>(), nullptr);
    try {
        state.manage(std::string("two"));
        FAIL() << "a second value of one type must be fatal";
    } catch (const webshell::rt::FatalError& e) {
        EXPECT_NE(std::string(e.what()).find("is already managed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(*state.get<std::string>(), "one");
}

// An absolute XDG_DATA_HOME is used as the base. When it is unset, empty or relative, the base
// falls back to HOME/.local/share. If HOME is unset or empty too, the call gives an error.
TEST(DataDir, FollowsTheXdgRules) {
    struct Case {
        std::optional<std::string> xdg, home;
        const char* want;  // nullptr: an error
    } cases[] = {
        {"/x/data", "/home/u", "/x/data/org.example.app"},
        {std::nullopt, "/home/u", "/home/u/.local/share/org.example.app"},
        {"", "/home/u", "/home/u/.local/share/org.example.app"},
        {"relative/dir", "/home/u", "/home/u/.local/share/org.example.app"},
        {std::nullopt, std::nullopt, nullptr},
        {"rel", "", nullptr},
    };
    for (const auto& c : cases) {
        // The environment is injected as a lookup function, so each case controls exactly what
        // `data_dir` sees.
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return c.xdg;
            if (name == "HOME") return c.home;
            return std::nullopt;
        };
        auto dir = app::data_dir("org.example.app", env);
        if (c.want) {
            ASSERT_TRUE(dir) << dir.error();
            EXPECT_EQ(dir->string(), c.want);
        } else {
            ASSERT_FALSE(dir);
            EXPECT_EQ(dir.error(),
                      "unable to determine the application data directory: neither XDG_DATA_HOME "
                      "nor HOME is set to an absolute path");
        }
    }
    // With every variable set to "/h", `cache_dir` appends the identifier directly to the value it
    // reads.
    auto env = [](std::string_view) -> std::optional<std::string> { return "/h"; };
    EXPECT_EQ(app::cache_dir("org.example.app", env)->string(), "/h/org.example.app");
    // An empty identifier and one containing ".." are refused even when the environment is usable.
    EXPECT_FALSE(app::data_dir("", env));
    EXPECT_FALSE(app::data_dir("../x", env));
}

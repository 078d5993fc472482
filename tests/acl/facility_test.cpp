// The access-control facility on small manifests of its own: label and
// remote patterns, the reference rule, scopes, platform filtering, the
// capability text form and the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/acl/authority.hpp"

namespace acl = webshell::acl;
namespace url = webshell::url;

namespace {

// Parses text as a URL and returns its origin; a parse failure is recorded as a test failure that
// names the text, so a bad literal shows up before the origin is used.
url::Origin origin_of(std::string_view text) {
    auto u = url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u->origin();
}

TEST(LabelPattern, Matches) {
    // Each case pairs a pattern with a label and the expected result. Matching is whole-label and
    // case-sensitive, "*" matches any run (even an empty one), "?" matches one character rather
    // than one byte, and a backslash makes the next character literal.
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "mai", false},
        {"*", "", true},
        {"*", "anything", true},
        {"probe-*", "probe-", true},
        {"probe-*", "probe-7", true},
        {"probe-*", "probe", false},
        {"*-view", "side-view", true},
        {"*-view", "side-view-2", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "abcbc", true},
        {"a*b*c", "acb", false},
        {"a**c", "ac", true},
        {"w?n", "win", true},
        {"w?n", "wn", false},
        {"w?n", "wäön", false},
        {"w?n", "wän", true},  // one character, two bytes
        {"w\\*n", "w*n", true},
        {"w\\*n", "win", false},
        {"w\\?", "w?", true},
        {"\\\\", "\\", true},
    };
    // ASSERT stops the test at the first pattern that fails to parse, so matches is only called on
    // a parsed pattern.
    for (const Case& c : cases) {
        auto p = acl::LabelPattern::parse(c.pattern);
        ASSERT_TRUE(p.has_value()) << c.pattern;
        EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " ~ " << c.label;
    }
    // A pattern counts as literal only when it has no wildcard; "m*" has one, so it does not.
    EXPECT_TRUE(acl::LabelPattern::parse("main")->is_literal());
    EXPECT_FALSE(acl::LabelPattern::parse("m*")->is_literal());
}

// An empty pattern is refused, and so is a trailing backslash because it escapes nothing; the
// error quotes the pattern exactly as written.
TEST(LabelPattern, RejectsEmptyAndDanglingEscape) {
    EXPECT_FALSE(acl::LabelPattern::parse("").has_value());
    auto p = acl::LabelPattern::parse("main\\");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), "label pattern \"main\\\" ends in an escape character");
}

TEST(RemotePattern, MatchesByParsedOrigin) {
    auto p = acl::RemotePattern::parse("https://192.0.2.10:8443/*");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_TRUE(p->matches(origin_of("https://192.0.2.10:8443/")));
    EXPECT_TRUE(p->matches(origin_of("https://192.0.2.10:8443/deep/page.html?x#y")));
    EXPECT_TRUE(p->matches(origin_of("HTTPS://0xC0.0.2.10:8443/")));  // same host, other spelling
    EXPECT_FALSE(p->matches(origin_of("https://192.0.2.10/")));
    EXPECT_FALSE(p->matches(origin_of("https://192.0.2.10:8444/")));
    EXPECT_FALSE(p->matches(origin_of("http://192.0.2.10:8443/")));
    EXPECT_FALSE(p->matches(origin_of("https://192.0.2.100:8443/")));
    EXPECT_FALSE(p->matches(origin_of("https://192.0.2.10.example:8443/")));
    EXPECT_FALSE(p->matches(url::Origin::opaque()));

    // An explicit default port is no port.
    auto d = acl::RemotePattern::parse("https://example.com:443/*");
    // The explicit :443 parses to the same origin as no port at all, and the host's upper-case
    // letters are lowered, so a URL with no port and a mixed-case host still matches.
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->matches(origin_of("https://EXAMPLE.com/a")));
}

TEST(RemotePattern, RefusesWhatAnOriginCannotEnforce) {
    const char* refused[] = {
        "not a url",
        "https://example.com/app/*",
        "https://example.com/",
        "https://example.com",
        "https://example.com/*?q",
        "https://example.com/*#f",
        "https://u:p@example.com/*",
        "file:///*",
        "custom://host/*",
        "data:text/html,x",
        "https://exa mple.com/*",
    };
    for (const char* text : refused) {
        auto p = acl::RemotePattern::parse(text);
        ASSERT_FALSE(p.has_value()) << text;
        EXPECT_TRUE(p.error().starts_with("invalid remote URL pattern " + std::string(text) + ": "))
            << p.error();
    }
}

// Application commands keep their bare name and module commands become
// "module:<manifest>/<command>". Because a manifest name may contain a colon, as in "core:window",
// splitting separates at the slash.
TEST(CommandKey, QualifiedForModulesBareForTheApplication) {
    EXPECT_EQ(acl::command_key(acl::kAppManifest, "queue_put"), "queue_put");
    EXPECT_EQ(acl::command_key("fs", "write_file"), "module:fs/write_file");
    EXPECT_EQ(acl::command_key("core:window", "set_title"), "module:core:window/set_title");

    // Splitting reverses command_key; a key with no "module:" prefix is given back as the
    // application manifest's command.
    auto n = acl::split_command_key("module:core:window/set_title");
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->manifest, "core:window");
    EXPECT_EQ(n->command, "set_title");
    auto bare = acl::split_command_key("queue_put");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->manifest, acl::kAppManifest);
    // Each key is refused: no slash, an empty manifest, an empty command, and a module key that
    // names the application manifest.
    for (const char* bad :
         {"module:fs", "module:/x", "module:fs/", "module:__app-acl__/server_url"}) {
        EXPECT_FALSE(acl::split_command_key(bad).has_value()) << bad;
    }
}

// A small world: an application manifest, a module "m" with sets, scopes and
// platform-limited permissions, and a module "n" whose set refers into "m".
acl::Manifests small_world() {
    // rule_manifest supplies the allow-<command> and deny-<command> permissions used throughout,
    // such as allow-read and deny-erase.
    acl::Manifests ms;
    constexpr std::string_view kAppCommands[] = {"ping", "pong"};
    ms.emplace(std::string(acl::kAppManifest), acl::rule_manifest(kAppCommands));

    constexpr std::string_view kMCommands[] = {"read", "write", "erase"};
    acl::Manifest m = acl::rule_manifest(kMCommands);
    // A copy of allow-read under a new identifier with an allow scope, so the read command is
    // reached once with a scope and once without.
    acl::Permission scoped = acl::allow_permission("read");
    scoped.identifier = "read-scoped";
    scoped.scope.allow = std::vector{acl::ScopeValue::path("$HOME/*")};
    m.add(scoped);
    // This permission names no commands and carries only a scope; resolution files it as a scope
    // for the whole manifest.
    acl::Permission area;
    area.identifier = "scope-area";
    area.scope.allow = std::vector{acl::ScopeValue::path("$AREA")};
    area.scope.deny = std::vector{acl::ScopeValue::path("$AREA/secret")};
    m.add(area);
    acl::Permission linux_only = acl::allow_permission("erase");
    linux_only.identifier = "erase-on-linux";
    linux_only.platforms = std::vector{acl::Platform::Linux};
    m.add(linux_only);
    // inner is nested inside outer, and both are reached from the default set, so expanding
    // m:default walks two levels.
    m.add(acl::PermissionSet{"inner", "", {"allow-write", "erase-on-linux"}});
    m.add(acl::PermissionSet{"outer", "", {"allow-read", "inner", "scope-area"}});
    // A set and a permission of the same name: a capability finds the set, a
    // member finds the permission.
    m.add(acl::PermissionSet{"allow-erase", "", {"allow-read"}});
    // The two sets refer to each other, which gives expansion a cycle to detect.
    m.add(acl::PermissionSet{"loop-a", "", {"loop-b"}});
    m.add(acl::PermissionSet{"loop-b", "", {"loop-a"}});
    // broken has a member that exists nowhere, so expanding it must fail.
    m.add(acl::PermissionSet{"broken", "", {"allow-read", "no-such-thing"}});
    constexpr std::string_view kMDefault[] = {"allow-read", "outer"};
    m.default_set = acl::default_set(kMDefault);
    ms.emplace("m", std::move(m));

    acl::Manifest n;
    n.add(acl::allow_permission("go"));
    // Members with a prefix are looked up in that manifest, and members without one in n. x is no
    // manifest, so expanding this set fails.
    n.add(
        acl::PermissionSet{"mixed", "", {"m:allow-write", "allow-go", "m:default", "x:allow-go"}});
    ms.emplace("n", std::move(n));
    return ms;
}

// Expands a reference and flattens the result into "manifest:identifier" strings in reach order;
// on an error it records a test failure and returns an empty list.
std::vector<std::string> reached_ids(const acl::Manifests& ms, std::string_view ref,
                                     acl::Platform platform = acl::Platform::Linux) {
    auto r = acl::expand_reference(ms, ref, platform);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    std::vector<std::string> ids;
    if (r) {
        for (const auto& p : *r)
            ids.push_back(std::string(p.manifest) + ":" + p.permission->identifier);
    }
    return ids;
}

using Ids = std::vector<std::string>;

// Sets has_app_manifest so that application commands are checked against grants rather than let
// through; compare the test below that leaves it unset.
acl::ResolvedGrants checked_grants() {
    acl::ResolvedGrants g;
    g.has_app_manifest = true;
    return g;
}

TEST(Resolution, FollowsTheReferenceRule) {
    const acl::Manifests ms = small_world();
    EXPECT_EQ(reached_ids(ms, "allow-ping"), Ids{"__app-acl__:allow-ping"});
    EXPECT_EQ(reached_ids(ms, "default"), Ids{});  // the application has no default set
    // Expansion is depth-first in member order and keeps repeats. default gives allow-read and
    // then outer. outer gives allow-read again, then inner (allow-write, erase-on-linux), then
    // scope-area, for five entries in total.
    EXPECT_EQ(reached_ids(ms, "m:default"), (Ids{"m:allow-read", "m:allow-read", "m:allow-write",
                                                 "m:erase-on-linux", "m:scope-area"}));
    // Without the Linux-only permission elsewhere.
    EXPECT_EQ(reached_ids(ms, "m:inner", acl::Platform::Ios), Ids{"m:allow-write"});
    // The capability's lookup prefers sets, a member's lookup permissions.
    EXPECT_EQ(reached_ids(ms, "m:allow-erase"), Ids{"m:allow-read"});
    // Prefixed members go to their manifest; an unknown prefix is taken as written.
    auto mixed = acl::expand_reference(ms, "n:mixed", acl::Platform::Linux);
    // Expansion fails at the first member it cannot find, and the error names that member as
    // written along with the set that holds it.
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error(), "permission x:allow-go not found from set mixed");
}

TEST(Resolution, ErrorsAndCycles) {
    const acl::Manifests ms = small_world();
    // Errors, in order: an unknown prefix lists the known manifests; an unprefixed name is looked
    // up in the application manifest; allow-ping exists, but only in the application, not in m; a
    // set with a missing member fails; and a cycle is reported against the set where it was
    // entered.
    auto e1 = acl::expand_reference(ms, "zz:allow-x", acl::Platform::Linux);
    EXPECT_EQ(e1.error(), "unknown ACL for zz, expected one of __app-acl__, m, n");
    auto e2 = acl::expand_reference(ms, "allow-nothing", acl::Platform::Linux);
    EXPECT_EQ(e2.error(), "unknown permission allow-nothing for app manifest");
    auto e3 = acl::expand_reference(ms, "m:allow-ping", acl::Platform::Linux);
    EXPECT_EQ(e3.error(), "unknown permission allow-ping for m");
    auto e4 = acl::expand_reference(ms, "m:broken", acl::Platform::Linux);
    EXPECT_EQ(e4.error(), "permission no-such-thing not found from set broken");
    auto e5 = acl::expand_reference(ms, "m:loop-a", acl::Platform::Linux);
    ASSERT_FALSE(e5.has_value());
    EXPECT_EQ(e5.error(), "permission set loop-a of m contains itself");
}

TEST(Resolution, EntriesScopesAndOrigins) {
    const acl::Manifests ms = small_world();
    acl::ResolvedGrants g;
    acl::CapabilityBuilder cap("c");
    // Two remote patterns plus own pages give three origins, and each granted command gets one
    // entry per origin.
    cap.remote("https://a.example/*").remote("https://b.example/*").window("w*").webview("v");
    cap.permission("allow-ping")
        .permission("m:read-scoped")
        .permission("m:outer")
        .permission("m:deny-erase");
    ASSERT_TRUE(acl::resolve_capability(g, ms, cap.capability(), acl::Platform::Linux));

    // Own pages first, then each remote pattern.
    const auto& ping = g.allowed_commands.at("ping");
    ASSERT_EQ(ping.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<acl::OwnPages>(ping[0].origin));
    EXPECT_EQ(std::get<acl::RemotePattern>(ping[1].origin).text(), "https://a.example/*");
    EXPECT_EQ(std::get<acl::RemotePattern>(ping[2].origin).text(), "https://b.example/*");
    EXPECT_EQ(ping[0].capability, "c");
    EXPECT_EQ(ping[0].permission, "allow-ping");
    EXPECT_EQ(ping[0].windows.at(0).text(), "w*");
    EXPECT_EQ(ping[0].webviews.at(0).text(), "v");
    EXPECT_FALSE(ping[0].scope_id);

    // read: from read-scoped (with a scope id) and from outer's allow-read.
    const auto& read = g.allowed_commands.at("module:m/read");
    // Six entries: three origins for read-scoped and three for outer's allow-read. All three
    // read-scoped entries share one scope id, and only one scope is registered for the command,
    // not one per origin.
    ASSERT_EQ(read.size(), 6u);
    EXPECT_EQ(read[0].permission, "read-scoped");
    ASSERT_TRUE(read[0].scope_id);
    EXPECT_EQ(read[2].scope_id, read[0].scope_id);
    EXPECT_EQ(read[3].permission, "allow-read");
    EXPECT_FALSE(read[3].scope_id);
    ASSERT_EQ(g.command_scopes.size(), 1u);
    EXPECT_EQ(g.command_scopes.at(*read[0].scope_id).allow->at(0).json(), R"({"path":"$HOME/*"})");
    EXPECT_FALSE(g.command_scopes.at(*read[0].scope_id).deny);

    // A scope without commands applies to the whole manifest.
    ASSERT_EQ(g.global_scopes.count("m"), 1u);
    EXPECT_EQ(g.global_scopes.at("m").allow->size(), 1u);
    EXPECT_EQ(g.global_scopes.at("m").deny->at(0).find("path")->as_text()->c_str(),
              std::string("$AREA/secret"));

    // write arrives through outer and then inner, once per origin. erase is allowed only through
    // erase-on-linux, and deny-erase adds three denial entries.
    EXPECT_EQ(g.allowed_commands.at("module:m/write").size(), 3u);
    EXPECT_EQ(g.allowed_commands.at("module:m/erase").at(0).permission, "erase-on-linux");
    EXPECT_EQ(g.denied_commands.at("module:m/erase").size(), 3u);

    // The same capability resolved as a phone leaves out the Linux-only grant.
    acl::ResolvedGrants phone;
    ASSERT_TRUE(acl::resolve_capability(phone, ms, cap.capability(), acl::Platform::Ios));
    EXPECT_EQ(phone.allowed_commands.count("module:m/erase"), 0u);
}

// good leaves exactly one ping entry, and each later failure must leave that state untouched.
TEST(Resolution, AFailedCapabilityAddsNothing) {
    const acl::Manifests ms = small_world();
    acl::ResolvedGrants g;
    acl::CapabilityBuilder good("good");
    good.window("main").permission("allow-ping");
    ASSERT_TRUE(acl::resolve_capability(g, ms, good.capability(), acl::Platform::Linux));

    // This reference fails only at its last permission, after allow-pong and read-scoped were
    // already expanded; the assertions below show that nothing from them is kept.
    acl::CapabilityBuilder bad_ref("bad");
    bad_ref.window("main")
        .permission("allow-pong")
        .permission("m:read-scoped")
        .permission("m:allow-missing");
    acl::CapabilityBuilder bad_window("bad");
    bad_window.window("").permission("allow-pong");
    acl::CapabilityBuilder bad_remote("bad");
    bad_remote.window("main").remote("https://x.example/path/*").permission("allow-pong");
    // After each failed attempt the grants must still hold only good's single ping entry and no
    // command scopes.
    for (const auto* cap : {&bad_ref, &bad_window, &bad_remote}) {
        auto r = acl::resolve_capability(g, ms, cap->capability(), acl::Platform::Linux);
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(g.allowed_commands.size(), 1u);
        EXPECT_EQ(g.allowed_commands.at("ping").size(), 1u);
        EXPECT_TRUE(g.command_scopes.empty());
    }
    EXPECT_EQ(acl::resolve_capability(g, ms, bad_window.capability(), acl::Platform::Linux).error(),
              "invalid window pattern: a label pattern cannot be empty");

    // A capability for another platform is checked, but adds nothing.
    acl::CapabilityBuilder windows_only("w");
    windows_only.window("main").permission("allow-pong").platform(acl::Platform::Windows);
    ASSERT_TRUE(acl::resolve_capability(g, ms, windows_only.capability(), acl::Platform::Linux));
    EXPECT_EQ(g.allowed_commands.count("pong"), 0u);
    // With own pages off and no remote patterns the capability has no origin, so neither pong nor
    // scope-area's global scope is added.
    acl::CapabilityBuilder nobody("nobody");
    nobody.own_pages(false).window("main").permission("allow-pong").permission("m:scope-area");
    ASSERT_TRUE(acl::resolve_capability(g, ms, nobody.capability(), acl::Platform::Linux));
    EXPECT_EQ(g.allowed_commands.count("pong"), 0u);
    EXPECT_TRUE(g.global_scopes.empty());
    windows_only.permission("allow-missing");
    EXPECT_FALSE(acl::resolve_capability(g, ms, windows_only.capability(), acl::Platform::Linux));
}

TEST(CapabilityText, ReadsEverySetting) {
    // One setting per line, a name followed by its value. Lines starting with # and blank lines
    // are skipped. window, webview, permission, remote and platform may repeat, and their values
    // are kept in order.
    auto c = acl::parse_capability_text(R"(
# a comment
identifier  cam
description scans codes   here
own-pages no
remote https://a.example/*
window main
window side-*
webview inner
permission allow-ping
permission m:default
platform ios
platform android
)");
    ASSERT_TRUE(c.has_value()) << c.error();
    const acl::Capability& cap = c->capability();
    EXPECT_EQ(cap.identifier, "cam");
    // The space after the name is dropped, but the spacing inside the value is kept as written.
    EXPECT_EQ(cap.description, "scans codes   here");
    EXPECT_FALSE(cap.own_pages);
    EXPECT_EQ(cap.remote_urls, std::vector<std::string>{"https://a.example/*"});
    EXPECT_EQ(cap.windows, (std::vector<std::string>{"main", "side-*"}));
    EXPECT_EQ(cap.webviews, std::vector<std::string>{"inner"});
    EXPECT_EQ(cap.permissions, (std::vector<std::string>{"allow-ping", "m:default"}));
    EXPECT_EQ(cap.platforms, (std::vector{acl::Platform::Ios, acl::Platform::Android}));

    // When own-pages is absent it defaults to yes, and when platform is absent the list is left
    // unset rather than empty.
    auto d = acl::parse_capability_text("identifier x\nwindow main\n");
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->capability().own_pages);
    EXPECT_FALSE(d->capability().platforms);

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"window main\n", "the capability has no identifier"},
        {"identifier a\nidentifier b\n", "line 2: a second identifier"},
        {"identifier a\nwindow\n", "line 2: window needs a value"},
        {"identifier a\nwindows main\n", "line 2: unknown setting windows"},
        {"identifier a\nown-pages maybe\n", "line 2: own-pages is yes or no, not maybe"},
        {"identifier a\n\nplatform beos\n", "line 3: unknown platform beos"},
    };
    for (const Bad& b : bad) {
        auto r = acl::parse_capability_text(b.text);
        ASSERT_FALSE(r.has_value()) << b.text;
        EXPECT_EQ(r.error(), b.error);
    }
}

// check takes the command key, the window label, the webview label and the caller. A grant applies
// when its window pattern matches the window label or its webview pattern matches the webview
// label.
TEST(Authority, DeniedWinsAndLabelsSelect) {
    acl::Authority authority(small_world(), checked_grants(), acl::Platform::Linux);
    acl::CapabilityBuilder allow("allow");
    allow.window("main").webview("side").permission("allow-ping").permission("m:allow-erase");
    ASSERT_TRUE(authority.add_capability(allow));
    const auto own = acl::Caller::own_pages();
    EXPECT_TRUE(authority.check("ping", "main", "x", own));
    EXPECT_TRUE(authority.check("ping", "other", "side", own));  // the webview pattern
    EXPECT_FALSE(authority.check("ping", "other", "x", own));
    // The capability grants own pages only, so a remote caller is refused even from a matching
    // window.
    EXPECT_FALSE(
        authority.check("ping", "main", "x", acl::Caller::remote(origin_of("https://a.example/"))));
    // Not ping's grant: "module:" keys are another manifest's.
    EXPECT_FALSE(authority.check("module:m/ping", "main", "x", own));

    // The denial names an unrelated origin and window, yet it still blocks ping from main. The
    // error lists the permissions that would allow the command.
    acl::CapabilityBuilder deny("deny");
    deny.remote("https://elsewhere.example/*").window("nowhere").permission("deny-ping");
    ASSERT_TRUE(authority.add_capability(deny));
    // A denial counts whoever and wherever it names.
    auto r = authority.check("ping", "main", "x", own);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "command ping is not allowed here; permissions that would allow it: allow-ping");
}

TEST(Authority, WithoutAppManifestFlagApplicationCommandsPass) {
    // Default grants leave has_app_manifest unset, so application commands pass with no grant
    // while module commands still need one.
    acl::Authority authority(small_world(), acl::ResolvedGrants{}, acl::Platform::Linux);
    EXPECT_TRUE(authority.check("ping", "main", "main", acl::Caller::own_pages()));
    EXPECT_FALSE(authority.check("module:m/read", "main", "main", acl::Caller::own_pages()));
}

TEST(Authority, ChecksWhileCapabilitiesAreAdded) {
    acl::Authority authority(small_world(), checked_grants(), acl::Platform::Linux);
    acl::CapabilityBuilder first("first");
    first.window("main").permission("allow-ping");
    ASSERT_TRUE(authority.add_capability(first));

    // Readers call check while the main thread adds capabilities. Each check must succeed, and the
    // first matching entry must still come from "first", because later capabilities are appended
    // after it.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto r = authority.check("ping", "main", "main", acl::Caller::own_pages());
                // A successful check returns the matching entries; an empty list or a different
                // first capability counts as a refusal.
                if (!r || r->empty() || r->front().capability != "first") ++refused;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        acl::CapabilityBuilder more("more-" + std::to_string(i));
        more.window("main").permission("allow-ping").permission("m:default");
        ASSERT_TRUE(authority.add_capability(more));
    }
    // Readers stop only after all 200 capabilities are added. The ping count of 201 is first's one
    // entry plus one from each added capability, since each grants own pages only.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(authority.grants().allowed_commands.at("ping").size(), 201u);
}

}  // namespace

// The built-in access-control data: the manifests of the application, the
// device-feature modules and the core facilities, the static grants,
// the run-time capability of the hosted app and the access check over them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/acl/authority.hpp"
#include "platform/modules/fs/manifest.hpp"
#include "src/shell/dispatch.hpp"
#include "src/shell/grants.hpp"
#include "src/shell/hosted.hpp"

namespace acl = webshell::acl;
namespace url = webshell::url;

namespace {

using Ids = std::vector<std::string>;

// Built once and shared by every test. The platform changes only how grants resolve, not the
// manifests, so one Linux copy serves every platform.
const acl::Manifests& manifests() {
    static const acl::Manifests kMs =
        tarvex::shell::access_control_data(acl::Platform::Linux).manifests;
    return kMs;
}

// Precondition: id is a key of manifests(). The result of find is used as it is.
const acl::Manifest& manifest(std::string_view id) {
    return manifests().find(id)->second;
}

// The ids come in the map's own order, which the tests below expect to be byte order; every
// "allow-" id sorts before every "deny-" id because 'a' comes before 'd'.
Ids permission_ids(const acl::Manifest& m) {
    Ids ids;
    for (const auto& [id, p] : m.permissions) ids.push_back(id);
    return ids;
}

// Expands a reference such as "fs:default" into permission identifiers for one platform, keeping
// expansion order. A failed expansion records a test failure and yields an empty list.
Ids reached(std::string_view reference, acl::Platform platform) {
    auto r = acl::expand_reference(manifests(), reference, platform);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    Ids ids;
    if (r) {
        for (const auto& p : *r) ids.push_back(p.permission->identifier);
    }
    return ids;
}

// The hosted app's run-time capability as the setup step builds it, for a
// server at kServer.
acl::CapabilityBuilder hosted_app() {
    return tarvex::shell::hosted_capability(*url::parse("https://192.0.2.10:8443/start"));
}

constexpr const char* kServer = "https://192.0.2.10:8443/*";

// Each call builds a fresh authority, so a capability added in one test never reaches another.
std::shared_ptr<acl::Authority> authority() {
    auto data = tarvex::shell::access_control_data(acl::Platform::Linux);
    return std::make_shared<acl::Authority>(std::move(data.manifests), std::move(data.grants),
                                            acl::Platform::Linux);
}

// "__app-acl__" sorts first because '_' (0x5F) comes before every lower-case letter. "core" comes
// before "core:app" because it is a prefix of it.
TEST(Manifests, SixteenInByteOrder) {
    Ids ids;
    for (const auto& [id, m] : manifests()) ids.push_back(id);
    EXPECT_EQ(ids,
              (Ids{"__app-acl__", "barcode-scanner", "biometric", "core", "core:app", "core:event",
                   "core:image", "core:menu", "core:path", "core:resources", "core:tray",
                   "core:webview", "core:window", "dialog", "fs", "notification"}));
}

// The application's manifest holds rule pairs only: no default set, no sets and no global scope
// schema.
TEST(Manifests, ApplicationManifestFollowsTheNamingRule) {
    const acl::Manifest& app = manifest(acl::kAppManifest);
    EXPECT_FALSE(app.default_set);
    EXPECT_TRUE(app.permission_sets.empty());
    EXPECT_FALSE(app.global_scope_schema);
    // One allow and one deny permission per row of the command table: the
    // allows in byte order, then the denies.
    Ids commands;
    for (const tarvex::shell::CommandRow& row : tarvex::shell::command_table())
        commands.emplace_back(row.name);
    // Permissions are keyed by stem, not by command name, and '-' and '_' compare differently
    // against letters. Sorting by stem therefore gives the order in which the manifest holds the
    // allows.
    std::sort(commands.begin(), commands.end(), [](const std::string& a, const std::string& b) {
        return acl::permission_stem(a) < acl::permission_stem(b);
    });
    const std::size_t n = commands.size();
    const Ids ids = permission_ids(app);
    // Exactly two permissions per row; any extra permission would break the pairing below.
    ASSERT_EQ(ids.size(), 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(ids[i], "allow-" + acl::permission_stem(commands[i]));
        const acl::Permission& allow = app.permissions.at(ids[i]);
        const acl::Permission& deny = app.permissions.at(ids[i + n]);
        // substr(6) drops "allow-", so "allow-queue-put" must pair with "deny-queue-put", n places
        // further on.
        EXPECT_EQ(ids[i + n], "deny-" + ids[i].substr(6));  // the partner, n places on
        EXPECT_EQ(allow.commands_allow, Ids{commands[i]});
        EXPECT_TRUE(allow.commands_deny.empty());
        EXPECT_TRUE(deny.commands_allow.empty());
        EXPECT_EQ(deny.commands_deny, Ids{commands[i]});
        for (const acl::Permission* p : {&allow, &deny}) {
            EXPECT_FALSE(p->description);
            EXPECT_TRUE(p->scope.empty());
            EXPECT_FALSE(p->platforms);
            EXPECT_FALSE(p->version);
        }
    }
}

// One expected row per manifest: distinct commands, permissions, sets, scope values, and the
// default set's members in order.
struct Counts {
    const char* id;
    std::size_t commands, permissions, sets, scope_values;
    Ids default_members;
};

// Counts distinct command names over every allow and deny list. In fs, "write" appears in several
// permissions but counts once.
std::size_t command_count(const acl::Manifest& m) {
    std::set<std::string> commands;
    for (const auto& [id, p] : m.permissions) {
        commands.insert(p.commands_allow.begin(), p.commands_allow.end());
        commands.insert(p.commands_deny.begin(), p.commands_deny.end());
    }
    return commands.size();
}

// Adds the sizes of every allowed and denied scope list; a missing list adds nothing.
std::size_t scope_value_count(const acl::Manifest& m) {
    std::size_t n = 0;
    for (const auto& [id, p] : m.permissions) {
        if (p.scope.allow) n += p.scope.allow->size();
        if (p.scope.deny) n += p.scope.deny->size();
    }
    return n;
}

TEST(Manifests, CountsAndDefaultSets) {
    const Counts table[] = {
        {"core",
         0,
         0,
         0,
         0,
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         15,
         30,
         0,
         0,
         {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
          "allow-supports-multiple-windows"}},
        {"core:event",
         4,
         8,
         0,
         0,
         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image",
         5,
         10,
         0,
         0,
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu",
         22,
         44,
         0,
         0,
         {"allow-new",
          "allow-append",
          "allow-prepend",
          "allow-insert",
          "allow-remove",
          "allow-remove-at",
          "allow-items",
          "allow-get",
          "allow-popup",
          "allow-create-default",
          "allow-set-as-app-menu",
          "allow-set-as-window-menu",
          "allow-text",
          "allow-set-text",
          "allow-is-enabled",
          "allow-set-enabled",
          "allow-set-accelerator",
          "allow-set-as-windows-menu-for-nsapp",
          "allow-set-as-help-menu-for-nsapp",
          "allow-is-checked",
          "allow-set-checked",
          "allow-set-icon"}},
        {"core:path",
         8,
         16,
         0,
         0,
         {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
          "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
        {"core:resources", 1, 2, 0, 0, {"allow-close"}},
        {"core:tray",
         12,
         24,
         0,
         0,
         {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
          "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
          "allow-set-icon-as-template", "allow-set-icon-with-as-template",
          "allow-set-show-menu-on-left-click"}},
        {"core:webview",
         18,
         36,
         0,
         0,
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
          "allow-internal-toggle-devtools"}},
        {"core:window",
         78,
         156,
         0,
         0,
         {"allow-get-all-windows",    "allow-scale-factor",
          "allow-inner-position",     "allow-outer-position",
          "allow-inner-size",         "allow-outer-size",
          "allow-is-fullscreen",      "allow-is-minimized",
          "allow-is-maximized",       "allow-is-focused",
          "allow-is-decorated",       "allow-is-resizable",
          "allow-is-maximizable",     "allow-is-minimizable",
          "allow-is-closable",        "allow-is-visible",
          "allow-is-enabled",         "allow-title",
          "allow-current-monitor",    "allow-primary-monitor",
          "allow-monitor-from-point", "allow-available-monitors",
          "allow-cursor-position",    "allow-theme",
          "allow-is-always-on-top",   "allow-activity-name",
          "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
        {"barcode-scanner",
         6,
         12,
         0,
         0,
         {"allow-cancel", "allow-check-permissions", "allow-open-app-settings",
          "allow-request-permissions", "allow-scan", "allow-vibrate"}},
        {"biometric", 2, 4, 0, 0, {"allow-authenticate", "allow-status"}},
        {"dialog", 3, 10, 0, 0, {"allow-message", "allow-save", "allow-open"}},
        {"fs",
         27,
         138,
         153,
         155,
         {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}},
        {"notification",
         16,
         32,
         0,
         0,
         {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
          "allow-register-action-types", "allow-register-listener", "allow-cancel",
          "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
          "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
          "allow-create-channel", "allow-permission-state"}},
    };
    // The totals check the table against itself: core commands are 15+4+5+22+8+1+12+18+78 = 163,
    // and module members are 6+2+3+3+16 = 30.
    std::size_t core_commands = 0, core_permissions = 0, core_members = 0;
    std::size_t module_commands = 0, module_permissions = 0, module_members = 0;
    for (const Counts& c : table) {
        SCOPED_TRACE(c.id);
        const acl::Manifest& m = manifest(c.id);
        EXPECT_EQ(command_count(m), c.commands);
        EXPECT_EQ(m.permissions.size(), c.permissions);
        EXPECT_EQ(m.permission_sets.size(), c.sets);
        EXPECT_EQ(scope_value_count(m), c.scope_values);
        EXPECT_FALSE(m.global_scope_schema);
        ASSERT_TRUE(m.default_set);
        EXPECT_EQ(m.default_set->identifier, "default");
        // Default sets carry an empty description, not a missing one.
        EXPECT_EQ(m.default_set->description, "");
        EXPECT_EQ(m.default_set->permissions, c.default_members);
        for (const auto& [id, s] : m.permission_sets) EXPECT_EQ(s.description, "");
        // The test is a prefix test, so the "core" row itself and every "core:..." row count as
        // core.
        const bool core = std::string_view(c.id).starts_with("core");
        (core ? core_commands : module_commands) += c.commands;
        (core ? core_permissions : module_permissions) += c.permissions;
        (core ? core_members : module_members) += c.default_members.size();
    }
    EXPECT_EQ(core_commands, 163u);
    EXPECT_EQ(core_permissions, 326u);
    EXPECT_EQ(core_members, 101u);
    EXPECT_EQ(module_commands, 54u);
    EXPECT_EQ(module_permissions, 196u);
    EXPECT_EQ(module_members, 30u);
}

// Each manifest here holds only single-command permissions, and each id is the one
// allow_permission or deny_permission would give that command.
TEST(Manifests, CoreAndSmallModulesHoldRulePairsOnly) {
    for (const char* id : {"core:app", "core:event", "core:image", "core:menu", "core:path",
                           "core:resources", "core:tray", "core:webview", "core:window",
                           "barcode-scanner", "biometric", "notification"}) {
        SCOPED_TRACE(id);
        const acl::Manifest& m = manifest(id);
        for (const auto& [pid, p] : m.permissions) {
            EXPECT_EQ(p.commands_allow.size() + p.commands_deny.size(), 1u);
            const std::string& command =
                p.commands_allow.empty() ? p.commands_deny.front() : p.commands_allow.front();
            const std::string expected = (p.commands_allow.empty() ? acl::deny_permission(command)
                                                                   : acl::allow_permission(command))
                                             .identifier;
            EXPECT_EQ(pid, expected);
            // Command names are limited to lower-case ASCII letters and '_'.
            EXPECT_EQ(command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
            EXPECT_FALSE(p.description);
            EXPECT_TRUE(p.scope.empty());
            EXPECT_FALSE(p.platforms);
            EXPECT_FALSE(p.version);
        }
        // A default set names only existing permissions, and never a deny.
        for (const std::string& member : m.default_set->permissions) {
            ASSERT_TRUE(m.permissions.contains(member)) << member;
            EXPECT_TRUE(m.permissions.at(member).commands_deny.empty());
        }
    }
    const acl::Manifest& core = manifest("core");
    EXPECT_TRUE(core.permissions.empty());
    // The core's own set lists other manifests' default sets. Dropping the 8 characters of
    // ":default" from "core:path:default" leaves "core:path", which must be a manifest id.
    for (const std::string& member : core.default_set->permissions) {
        EXPECT_TRUE(member.ends_with(":default"));
        EXPECT_TRUE(manifests().contains(member.substr(0, member.size() - 8))) << member;
    }
    EXPECT_EQ(permission_ids(manifest("core:resources")), (Ids{"allow-close", "deny-close"}));
    // The core's default set stands for all nine facility default sets.
    EXPECT_EQ(reached("core:default", acl::Platform::Linux).size(), 101u - 9u);
}

TEST(Manifests, ModulePermissionsResolve) {
    const acl::Manifest& dialog = manifest("dialog");
    // Three allow ids grant the same "message" command, so any of them opens it.
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
        EXPECT_EQ(dialog.permissions.at(id).commands_allow, Ids{"message"}) << id;
    }
    for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
        EXPECT_EQ(dialog.permissions.at(id).commands_deny, Ids{"message"}) << id;
    }

    const acl::Manifest& fs = manifest("fs");
    const acl::Permission& write = fs.permissions.at("allow-write-file");
    // One permission allows three commands, in this order.
    EXPECT_EQ(write.commands_allow, (Ids{"write_file", "open", "write"}));
    EXPECT_TRUE(write.commands_deny.empty());
    EXPECT_TRUE(write.scope.empty());
    EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").commands_allow,
              (Ids{"read_text_file_lines", "read_text_file_lines_next"}));
    EXPECT_EQ(fs.permissions.at("deny-read-text-file-lines").commands_deny,
              Ids{"read_text_file_lines"});
    // The bare "scope" permission allows, denies and scopes nothing.
    const acl::Permission& scope = fs.permissions.at("scope");
    EXPECT_TRUE(scope.commands_allow.empty() && scope.commands_deny.empty() && scope.scope.empty());
    EXPECT_EQ(fs.permissions.at("write-files").commands_allow,
              (Ids{"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                   "write_file", "write_text_file"}));

    // Takes the text "path" field of each scope value; a missing list gives no paths.
    auto paths = [](const std::optional<std::vector<acl::ScopeValue>>& values) {
        Ids out;
        for (const auto& v : values.value_or(std::vector<acl::ScopeValue>{})) {
            out.push_back(*v.find("path")->as_text());
        }
        return out;
    };
    EXPECT_EQ(paths(fs.permissions.at("scope-app").scope.allow),
              (Ids{"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA",
                   "$APPLOCALDATA/*", "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
    EXPECT_EQ(paths(fs.permissions.at("scope-appdata").scope.allow),
              (Ids{"$APPDATA", "$APPDATA/*"}));
    EXPECT_EQ(paths(fs.permissions.at("scope-video-index").scope.allow), Ids{"$VIDEO"});
    EXPECT_EQ(paths(fs.permissions.at("scope-appcache-recursive").scope.allow),
              (Ids{"$APPCACHE", "$APPCACHE/**"}));
    EXPECT_EQ(fs.permission_sets.at("allow-appdata-write-recursive").permissions,
              (Ids{"write-all", "scope-appdata-recursive"}));
    // The sets map iterates in byte order, so "allow-app-meta" is the smallest set id.
    EXPECT_EQ(fs.permission_sets.begin()->first, "allow-app-meta");
    EXPECT_EQ(webshell::modules::fs::base_directories().size(), 24u);

    // Only the two webview-data denials carry denied values or a platform list.
    std::size_t scoped = 0;
    Ids limited;
    for (const auto& [id, p] : fs.permissions) {
        if (!p.scope.empty()) ++scoped;
        if (p.platforms || p.scope.deny) limited.push_back(id);
        if (p.scope.allow) {
            EXPECT_FALSE(p.scope.allow->empty()) << id;
        }
    }
    // 77 fs permissions carry a scope, and every allow list among them is non-empty.
    EXPECT_EQ(scoped, 77u);
    EXPECT_EQ(limited, (Ids{"deny-webview-data-linux", "deny-webview-data-windows"}));
    EXPECT_EQ(fs.permissions.at("deny-webview-data-linux").scope.deny->size(), 9u);
    EXPECT_EQ(*fs.permissions.at("deny-webview-data-windows").platforms,
              std::vector{acl::Platform::Windows});
}

TEST(Manifests, FsDefaultSetDependsOnThePlatform) {
    // The iOS expansion; Linux and Windows add only their own webview-data denial, at the end.
    const Ids phone = {"allow-mkdir",
                       "scope-app-index",
                       "allow-read-dir",
                       "allow-read-file",
                       "allow-read-text-file",
                       "allow-read-text-file-lines",
                       "allow-read-text-file-lines-next",
                       "allow-exists",
                       "scope-app-recursive"};
    EXPECT_EQ(reached("fs:default", acl::Platform::Ios), phone);
    Ids linux_ids = phone;
    linux_ids.push_back("deny-webview-data-linux");
    EXPECT_EQ(reached("fs:default", acl::Platform::Linux), linux_ids);
    Ids windows = phone;
    windows.push_back("deny-webview-data-windows");
    EXPECT_EQ(reached("fs:default", acl::Platform::Windows), windows);
}

TEST(StaticGrants, ExactlyTheEightEntries) {
    // The static grants are the same for Linux and iOS, so the grant files contain nothing that
    // depends on the platform.
    for (acl::Platform platform : {acl::Platform::Linux, acl::Platform::Ios}) {
        const acl::ResolvedGrants g = tarvex::shell::access_control_data(platform).grants;
        struct Row {
            const char *command, *capability, *permission, *window;
        } rows[] = {
            {"native_capabilities", "probe", "allow-native-capabilities", "probe"},
            {"queue_list", "probe", "allow-queue-list", "probe"},
            {"queue_location", "probe", "allow-queue-location", "probe"},
            {"queue_put", "probe", "allow-queue-put", "probe"},
            {"queue_remove", "probe", "allow-queue-remove", "probe"},
            {"queue_stats", "probe", "allow-queue-stats", "probe"},
            {"report_probe", "probe", "allow-report-probe", "probe"},
            {"server_url", "local", "allow-server-url", "main"},
        };
        // Exactly eight keys, so the walk over rows stays inside the map. The rows follow its byte
        // order, from "native_capabilities" to "server_url".
        ASSERT_EQ(g.allowed_commands.size(), 8u);
        auto it = g.allowed_commands.begin();
        for (const Row& row : rows) {
            SCOPED_TRACE(row.command);
            EXPECT_EQ(it->first, row.command);
            ASSERT_EQ(it->second.size(), 1u);
            const acl::ResolvedCommand& e = it->second.front();
            // Every static entry is for the application's own pages, in one named window, with no
            // webview and no scope.
            EXPECT_TRUE(std::holds_alternative<acl::OwnPages>(e.origin));
            EXPECT_EQ(e.capability, row.capability);
            EXPECT_EQ(e.permission, row.permission);
            ASSERT_EQ(e.windows.size(), 1u);
            EXPECT_EQ(e.windows[0].text(), row.window);
            EXPECT_TRUE(e.webviews.empty());
            EXPECT_FALSE(e.scope_id);
            ++it;
        }
        EXPECT_TRUE(g.denied_commands.empty());
        EXPECT_TRUE(g.command_scopes.empty());
        EXPECT_TRUE(g.global_scopes.empty());
        EXPECT_TRUE(g.has_app_manifest);
    }
}

TEST(HostedApp, ResolvesToItsEntries) {
    auto a = authority();
    ASSERT_TRUE(a->add_capability(hosted_app()));
    const acl::ResolvedGrants g = a->grants();

    // Pinned on purpose: every command that the static grants and the shipped
    // hosted grant allow, so that a change to either shows here.
    Ids keys;
    for (const auto& [key, entries] : g.allowed_commands) keys.push_back(key);
    EXPECT_EQ(keys, (Ids{"app_lock_authenticate",
                         "app_lock_status",
                         "module:barcode-scanner/cancel",
                         "module:barcode-scanner/check_permissions",
                         "module:barcode-scanner/open_app_settings",
                         "module:barcode-scanner/request_permissions",
                         "module:barcode-scanner/scan",
                         "module:biometric/authenticate",
                         "module:biometric/status",
                         "module:dialog/save",
                         "module:fs/open",
                         "module:fs/write",
                         "module:fs/write_file",
                         "module:notification/is_permission_granted",
                         "module:notification/notify",
                         "module:notification/request_permission",
                         "native_capabilities",
                         "queue_get",
                         "queue_list",
                         "queue_location",
                         "queue_put",
                         "queue_remove",
                         "queue_stats",
                         "report_probe",
                         "server_url"}));

    // One static entry from "probe", then two from "hosted-app": one for the application's own
    // pages and one for the server's remote pattern. So each hosted command gains two entries.
    const auto& native = g.allowed_commands.at("native_capabilities");
    ASSERT_EQ(native.size(), 3u);
    EXPECT_EQ(native[0].capability, "probe");
    EXPECT_EQ(native[1].capability, "hosted-app");
    EXPECT_TRUE(std::holds_alternative<acl::OwnPages>(native[1].origin));
    EXPECT_EQ(native[2].capability, "hosted-app");
    ASSERT_TRUE(std::holds_alternative<acl::RemotePattern>(native[2].origin));
    EXPECT_EQ(std::get<acl::RemotePattern>(native[2].origin).text(), kServer);
    for (const auto& e : native) EXPECT_EQ(e.permission, "allow-native-capabilities");
    EXPECT_EQ(native[1].windows.at(0).text(), "main");
    EXPECT_TRUE(native[1].webviews.empty());

    // queue_get has no static grant, so it holds only hosted-app's two entries. server_url and
    // report_probe are not hosted, so they keep their single static entry.
    EXPECT_EQ(g.allowed_commands.at("queue_get").size(), 2u);
    EXPECT_EQ(g.allowed_commands.at("server_url").size(), 1u);
    EXPECT_EQ(g.allowed_commands.at("report_probe").size(), 1u);
    for (const char* key : {"module:fs/write_file", "module:fs/open", "module:fs/write"}) {
        const auto& entries = g.allowed_commands.at(key);
        ASSERT_EQ(entries.size(), 2u) << key;
        // The stored permission id drops the module prefix, so "fs:allow-write-file" is kept as
        // "allow-write-file".
        EXPECT_EQ(entries[0].permission, "allow-write-file");  // without its prefix
    }
    EXPECT_TRUE(g.denied_commands.empty());
    EXPECT_TRUE(g.command_scopes.empty());
    EXPECT_TRUE(g.global_scopes.empty());
}

// Who may call what, before and after the hosted app's capability is added.
// A cell is "<caller>/<window>" with caller own, server or other.
TEST(AccessCheck, Matrix) {
    using Cells = std::set<std::string>;
    // A row's cells list exactly the caller and window pairs that must pass; every other pair must
    // be refused.
    const Cells none;
    const Cells probe_only = {"own/probe"};
    const Cells hosted = {"own/main", "server/main"};
    Cells probe_and_hosted = hosted;
    probe_and_hosted.insert("own/probe");
    struct Row {
        const char* command;
        Cells before, after;
    } rows[] = {
        {"server_url", {"own/main"}, {"own/main"}},
        {"report_probe", probe_only, probe_only},
        {"native_capabilities", probe_only, probe_and_hosted},
        {"queue_put", probe_only, probe_and_hosted},
        {"queue_list", probe_only, probe_and_hosted},
        {"queue_remove", probe_only, probe_and_hosted},
        {"queue_stats", probe_only, probe_and_hosted},
        {"queue_location", probe_only, probe_and_hosted},
        {"queue_get", none, hosted},
        {"app_lock_status", none, hosted},
        {"app_lock_authenticate", none, hosted},
        {"module:notification/notify", none, hosted},
        {"module:notification/is_permission_granted", none, hosted},
        {"module:notification/request_permission", none, hosted},
        {"module:notification/show", none, none},
        {"module:dialog/save", none, hosted},
        {"module:dialog/message", none, none},
        {"module:dialog/open", none, none},
        {"module:fs/write_file", none, hosted},
        {"module:fs/open", none, hosted},
        {"module:fs/write", none, hosted},
        {"module:fs/read_file", none, none},
        {"module:barcode-scanner/scan", none, hosted},
        {"module:barcode-scanner/cancel", none, hosted},
        {"module:barcode-scanner/check_permissions", none, hosted},
        {"module:barcode-scanner/request_permissions", none, hosted},
        {"module:barcode-scanner/open_app_settings", none, hosted},
        {"module:barcode-scanner/vibrate", none, none},
        {"module:biometric/authenticate", none, hosted},
        {"module:biometric/status", none, hosted},
        {"module:core:event/listen", none, none},
        {"module:core:window/set_title", none, none},
        {"module:core:app/shell_version", none, none},
        {"format_disk", none, none},
        {"module:fs/write_file|x", none, none},
    };
    // "server" has kServer's scheme, host and port, with a different path; "other" differs only in
    // port 8444, so port is part of the origin match.
    const std::pair<const char*, acl::Caller> callers[] = {
        {"own", acl::Caller::own_pages()},
        {"server", acl::Caller::remote(url::parse("https://192.0.2.10:8443/app/start")->origin())},
        {"other", acl::Caller::remote(url::parse("https://192.0.2.10:8444/")->origin())},
    };
    // "settings" is named by no grant, so no command may pass there.
    const char* windows[] = {"main", "probe", "settings"};

    // The matrix states every command of the table and every command that
    // is granted before or after, so a new command or grant needs its row.
    std::set<std::string> stated;
    // Every table command needs a row, so a new command that is not listed fails here.
    for (const Row& row : rows) stated.insert(row.command);
    for (const tarvex::shell::CommandRow& row : tarvex::shell::command_table())
        EXPECT_TRUE(stated.contains(std::string(row.name))) << row.name;

    auto a = authority();
    for (bool after : {false, true}) {
        if (after) {
            ASSERT_TRUE(a->add_capability(hosted_app()));
        }
        // Every granted key must also have a row, both before and after the hosted capability, so
        // a new grant fails until it is stated.
        for (const auto& [key, entries] : a->grants().allowed_commands)
            EXPECT_TRUE(stated.contains(key)) << key << (after ? " after" : " before");
        for (const Row& row : rows) {
            const Cells& expected = after ? row.after : row.before;
            for (const auto& [caller_name, caller] : callers) {
                for (const char* window : windows) {
                    const std::string cell = std::string(caller_name) + "/" + window;
                    SCOPED_TRACE(std::string(row.command) + " " + cell +
                                 (after ? " after" : " before"));
                    // The window's name is passed for both name arguments of check.
                    auto r = a->check(row.command, window, window, caller);
                    EXPECT_EQ(r.has_value(), expected.contains(cell));
                    if (r) {
                        // A passing check returns one entry: the own-pages entry for own pages,
                        // and a remote one for the server.
                        ASSERT_EQ(r->size(), 1u);
                        EXPECT_TRUE(std::holds_alternative<acl::OwnPages>(r->front().origin) ==
                                    (caller_name == std::string("own")));
                        EXPECT_FALSE(r->front().scope_id);
                    } else {
                        // Every refusal starts with the same fixed phrase naming the command.
                        EXPECT_TRUE(r.error().starts_with("command " + std::string(row.command) +
                                                          " is not allowed here; "));
                    }
                }
            }
        }
    }
}

// Refusals list, in order, the permissions that would allow the command, with the module prefix
// where there is one and none for the application's manifest. Unknown commands, such as
// "module:core/x" whose core manifest holds no permissions, get the "no permission allows it"
// form.
TEST(AccessCheck, RefusalNamesWhatWouldAllow) {
    auto a = authority();
    ASSERT_TRUE(a->add_capability(hosted_app()));
    const auto own = acl::Caller::own_pages();
    struct Case {
        const char *command, *window, *text;
    } cases[] = {
        {"module:core:event/listen", "main",
         "command module:core:event/listen is not allowed here; permissions that would allow it: "
         "core:event:allow-listen, core:event:default"},
        {"module:core:window/set_title", "main",
         "command module:core:window/set_title is not allowed here; permissions that would allow "
         "it: core:window:allow-set-title"},
        {"queue_get", "probe",
         "command queue_get is not allowed here; permissions that would allow it: allow-queue-get"},
        {"report_probe", "main",
         "command report_probe is not allowed here; permissions that would allow it: "
         "allow-report-probe"},
        {"module:dialog/message", "main",
         "command module:dialog/message is not allowed here; permissions that would allow it: "
         "dialog:allow-ask, dialog:allow-confirm, dialog:allow-message, dialog:default"},
        {"module:fs/read_text_file_lines_next", "main",
         "command module:fs/read_text_file_lines_next is not allowed here; permissions that would "
         "allow it: fs:allow-read-text-file-lines, fs:allow-read-text-file-lines-next, "
         "fs:read-all, fs:read-files, fs:default"},
        {"format_disk", "main", "command format_disk is not allowed here; no permission allows it"},
        {"module:nothing/x", "main",
         "command module:nothing/x is not allowed here; no permission allows it"},
        {"module:core/x", "main",
         "command module:core/x is not allowed here; no permission allows it"},
    };
    for (const Case& c : cases) {
        auto r = a->check(c.command, c.window, c.window, own);
        ASSERT_FALSE(r.has_value()) << c.command;
        EXPECT_EQ(r.error(), c.text);
    }
}

// Each case adds hosted_app plus one permission that cannot resolve. The add fails whole: none of
// hosted_app's valid permissions are kept, as the queue_get check below confirms.
TEST(HostedApp, ResolutionErrorsAddNothing) {
    auto a = authority();
    const acl::ResolvedGrants before = a->grants();
    struct Case {
        const char* permission;
        const char* error;
    } cases[] = {
        {"camera:allow-snap",
         "unknown ACL for camera, expected one of __app-acl__, barcode-scanner, biometric, core, "
         "core:app, core:event, core:image, core:menu, core:path, core:resources, core:tray, "
         "core:webview, core:window, dialog, fs, notification"},
        {"fs:allow-vibrate", "unknown permission allow-vibrate for fs"},
        {"allow-queue-purge", "unknown permission allow-queue-purge for app manifest"},
    };
    for (const Case& c : cases) {
        auto cap = hosted_app();
        cap.permission(c.permission);
        auto r = a->add_capability(cap);
        ASSERT_FALSE(r.has_value()) << c.permission;
        EXPECT_EQ(r.error(), c.error);
    }
    const acl::ResolvedGrants after = a->grants();
    EXPECT_EQ(after.allowed_commands, before.allowed_commands);
    EXPECT_EQ(after.denied_commands, before.denied_commands);
    EXPECT_FALSE(a->check("queue_get", "main", "main", acl::Caller::own_pages()));

    // A set member that is missing: the built-in sets have none, so one is
    // added to a copy of the manifests.
    acl::Manifests broken = manifests();
    // The change goes into a copy, so the shared cached manifests stay as they are.
    broken.find("fs")->second.add(
        acl::PermissionSet{"allow-everything", "", {"read-all", "read-everything"}});
    acl::ResolvedGrants g;
    acl::CapabilityBuilder cap("wide");
    cap.window("main").permission("fs:allow-everything");
    // Resolving into an empty grants object, a failure leaves it empty.
    auto r = acl::resolve_capability(g, broken, cap.capability(), acl::Platform::Linux);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "permission read-everything not found from set allow-everything");
    EXPECT_TRUE(g.allowed_commands.empty());

    // `default` without a prefix: the application has no default set.
    acl::CapabilityBuilder plain("plain");
    // An unprefixed "default" names the application's manifest, which has no default set. It
    // resolves, but grants nothing.
    plain.window("main").permission("default");
    ASSERT_TRUE(a->add_capability(plain));
    EXPECT_EQ(a->grants().allowed_commands, before.allowed_commands);
}

}  // namespace

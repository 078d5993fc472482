/*
 * Builds the file-system module's permission manifest from tables. acl::rule_manifest turns the
 * command list into per-command permissions. Then come command groups, a bare "scope" permission,
 * three path-scope permissions and six sets for each location word, two platform-limited denials
 * and the default set. The location words are "app", standing for the five application directories
 * together, and each of the 24 base directories by itself. Scope patterns are built by
 * upper-casing a word behind "$", so each word's capitals must name a variable the matcher knows,
 * or its patterns match nothing.
 */
#include "platform/modules/fs/manifest.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace webshell::modules::fs {

namespace {

// Each entry yields per-command permissions named from the command with hyphens for underscores,
// as the lookups of "allow-read-text-file-lines" below rely on, so adding a command here also
// creates the "allow-" name that groups and sets may refer to.
constexpr std::string_view kCommands[] = {
    "copy_file",
    "create",
    "exists",
    "fstat",
    "ftruncate",
    "lstat",
    "mkdir",
    "open",
    "read",
    "read_dir",
    "read_file",
    "read_text_file",
    "read_text_file_lines",
    "read_text_file_lines_next",
    "remove",
    "rename",
    "seek",
    "size",
    "start_accessing_security_scoped_resource",
    "stat",
    "stop_accessing_security_scoped_resource",
    "truncate",
    "unwatch",
    "watch",
    "write",
    "write_file",
    "write_text_file",
};

// A command-only permission: it reaches no path until a set pairs it with a scope permission.
struct Group {
    std::string_view identifier;
    std::vector<std::string_view> commands;  // in stored order
};

// "write-files" is "write-all" without "mkdir", and only "read-meta" holds "size".
const Group kGroups[] = {
    {"read-all",
     {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"}},
    {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
    {"read-files",
     {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"}},
    {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
    {"write-all",
     {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
      "write_file", "write_text_file"}},
    {"write-files",
     {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
      "write_text_file"}},
};

// Lower-case words, one per base directory; each is a location word below and, upper-cased behind
// "$", the variable its patterns use.
constexpr std::string_view kBaseDirectories[] = {
    "appcache", "appconfig", "appdata", "applocaldata", "applog",   "audio",
    "cache",    "config",    "data",    "desktop",      "document", "download",
    "exe",      "font",      "home",    "localdata",    "log",      "picture",
    "public",   "resource",  "runtime", "temp",         "template", "video",
};

// The application's own directories, in the order the word "app" lists them.
constexpr std::string_view kAppDirectories[] = {"appconfig", "appdata", "applocaldata", "appcache",
                                                "applog"};

constexpr std::string_view kDenyWebviewDataLinux[] = {
    "$APPLOCALDATA/CacheStorage/**",     "$APPLOCALDATA/cookies",
    "$APPLOCALDATA/hsts-storage.sqlite", "$APPLOCALDATA/serviceworkers/**",
    "$APPLOCALDATA/WebKitCache/**",      "$APPLOCALDATA/databases/**",
    "$APPLOCALDATA/localstorage/**",     "$APPLOCALDATA/mediakeys/**",
    "$APPLOCALDATA/storage/**",
};
constexpr std::string_view kDenyWebviewDataWindows[] = {"$APPLOCALDATA/EBWebView/**"};

// Shifts each character by the distance between the lower- and upper-case alphabets, which fits
// the lower-case ASCII letters the tables hold: "appdata" becomes "$APPDATA".
std::string variable(std::string_view word) {
    std::string v = "$";
    for (char c : word) v.push_back(static_cast<char>(c - 'a' + 'A'));
    return v;
}

acl::Permission scope_permission(std::string identifier, std::span<const std::string_view> dirs,
                                 std::string_view suffix) {
    acl::Permission p;
    p.identifier = std::move(identifier);
    std::vector<acl::ScopeValue> values;
    for (std::string_view dir : dirs) {
        values.push_back(acl::ScopeValue::path(variable(dir)));
        if (!suffix.empty())
            values.push_back(acl::ScopeValue::path(variable(dir) + "/" + std::string(suffix)));
    }
    p.scope.allow = std::move(values);
    return p;
}

// The patterns go to the deny side, and the permission is limited to the one platform given.
acl::Permission deny_scope(std::string identifier, std::span<const std::string_view> paths,
                           acl::Platform platform) {
    acl::Permission p;
    p.identifier = std::move(identifier);
    std::vector<acl::ScopeValue> values;
    for (std::string_view path : paths) values.push_back(acl::ScopeValue::path(std::string(path)));
    p.scope.deny = std::move(values);
    p.platforms = std::vector<acl::Platform>{platform};
    return p;
}

acl::PermissionSet named_set(std::string identifier, std::vector<std::string> members) {
    acl::PermissionSet s;
    s.identifier = std::move(identifier);
    s.permissions = std::move(members);
    return s;
}

}  // namespace

std::span<const std::string_view> base_directories() {
    return kBaseDirectories;
}

acl::Manifest manifest() {
    acl::Manifest m = acl::rule_manifest(kCommands);
    // Two allow permissions cover more than their own command.
    m.permissions.at("allow-read-text-file-lines")
        .commands_allow.push_back("read_text_file_lines_next");
    // Assignment replaces rather than appends, so allow-write-file ends up with exactly these
    // three commands.
    m.permissions.at("allow-write-file").commands_allow = {"write_file", "open", "write"};

    for (const Group& g : kGroups) {
        acl::Permission p;
        p.identifier = std::string(g.identifier);
        p.commands_allow.assign(g.commands.begin(), g.commands.end());
        m.add(std::move(p));
    }

    // A permission with no commands and no scope values, under the plain identifier "scope".
    acl::Permission scope;
    scope.identifier = "scope";
    m.add(std::move(scope));

    // Scope permissions and sets for each location word.
    std::vector<std::pair<std::string, std::span<const std::string_view>>> words;
    words.emplace_back("app", kAppDirectories);
    // dir is a reference so that the one-element span points into the static table; a span over a
    // per-iteration copy would dangle once the loop moved on.
    for (const std::string_view& dir : kBaseDirectories)
        words.emplace_back(std::string(dir), std::span(&dir, 1));
    // Each word adds three scope permissions and six sets, so the 25 words add 75 permissions and
    // 150 sets. The "-index" scope admits only the directories themselves, the plain one also what
    // lies directly in them, and "-recursive" everything below.
    for (const auto& [word, dirs] : words) {
        m.add(scope_permission("scope-" + word, dirs, "*"));
        m.add(scope_permission("scope-" + word + "-index", dirs, ""));
        m.add(scope_permission("scope-" + word + "-recursive", dirs, "**"));

        const std::string allow = "allow-" + word;
        m.add(named_set(allow + "-meta", {"read-meta", "scope-" + word + "-index"}));
        m.add(named_set(allow + "-meta-recursive", {"read-meta", "scope-" + word + "-recursive"}));
        m.add(named_set(allow + "-read", {"read-all", "scope-" + word}));
        m.add(named_set(allow + "-read-recursive", {"read-all", "scope-" + word + "-recursive"}));
        m.add(named_set(allow + "-write", {"write-all", "scope-" + word}));
        m.add(named_set(allow + "-write-recursive", {"write-all", "scope-" + word + "-recursive"}));
    }

    m.add(deny_scope("deny-webview-data-linux", kDenyWebviewDataLinux, acl::Platform::Linux));
    m.add(deny_scope("deny-webview-data-windows", kDenyWebviewDataWindows, acl::Platform::Windows));

    // mkdir may reach only the five application directories themselves, not anything inside them.
    m.add(named_set("create-app-specific-dirs", {"allow-mkdir", "scope-app-index"}));
    m.add(named_set(
        "read-app-specific-dirs-recursive",
        {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
         "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"}));
    // Both denials are named; each one applies only on its own platform.
    m.add(named_set("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));

    constexpr std::string_view kDefault[] = {"create-app-specific-dirs",
                                             "read-app-specific-dirs-recursive", "deny-default"};
    m.default_set = acl::default_set(kDefault);
    return m;
}

}  // namespace webshell::modules::fs

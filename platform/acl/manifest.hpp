// Permission manifests: what a facility, module or application lets a
// capability name. A manifest grants nothing by itself; capabilities name its
// permissions and sets, and resolution turns them into command grants.
//
// Thread safety: plain values; a manifest that is no longer changed may be read
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace webshell::acl {

// The key of the application's own manifest in the manifests map. It sorts
// before every manifest named in lower case.
inline constexpr std::string_view kAppManifest = "__app-acl__";
// The entry of a manifest that names its default set.
inline constexpr std::string_view kDefaultSet = "default";

// A JSON-like value carried by a permission's scope: null, a flag, a number,
// a text, a list or a map from text to value.
class ScopeValue {
  public:
    using List = std::vector<ScopeValue>;
    // Members ordered by key, keys unique.
    using Map = std::vector<std::pair<std::string, ScopeValue>>;

    ScopeValue() = default;  // null
    static ScopeValue flag(bool value);
    static ScopeValue number(double value);
    static ScopeValue text(std::string value);
    static ScopeValue list(List items);
    // Later members replace earlier ones with the same key.
    static ScopeValue map(Map members);
    // The file-system form used by every scope of the built-in manifests:
    // a map with the single key "path".
    static ScopeValue path(std::string pattern);

    bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
    const bool* as_flag() const { return std::get_if<bool>(&value_); }
    const double* as_number() const { return std::get_if<double>(&value_); }
    const std::string* as_text() const { return std::get_if<std::string>(&value_); }
    const List* as_list() const { return std::get_if<List>(&value_); }
    const Map* as_map() const { return std::get_if<Map>(&value_); }
    // The member `key` of a map, or null when this is no map or lacks it.
    const ScopeValue* find(std::string_view key) const;

    // Compact JSON text of the value.
    std::string json() const;

    bool operator==(const ScopeValue&) const = default;

  private:
    std::variant<std::monostate, bool, double, std::string, List, Map> value_;
};

// Allowed and denied scope values. An absent list differs from an empty one.
struct Scopes {
    std::optional<std::vector<ScopeValue>> allow;
    std::optional<std::vector<ScopeValue>> deny;

    bool empty() const { return !allow && !deny; }
    bool operator==(const Scopes&) const = default;
};

enum class Platform { MacOS, Windows, Linux, Android, Ios };

// "macos", "windows", "linux", "android", "ios".
std::string_view platform_name(Platform platform);
std::optional<Platform> platform_from_name(std::string_view name);
// The platform this program was compiled for.
Platform build_platform();

struct Permission {
    std::string identifier;  // equal to its key in the manifest
    std::optional<std::string> description;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
    Scopes scope;
    std::optional<std::vector<Platform>> platforms;  // absent: every platform
    std::optional<std::uint64_t> version;            // positive when present

    // True when the permission applies on `platform`.
    bool applies_on(Platform platform) const;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Member references: permission or set identifiers, optionally with a
    // manifest prefix ("core:path:default").
    std::vector<std::string> permissions;
};

struct Manifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> permission_sets;
    std::optional<std::string> global_scope_schema;  // JSON text

    // Inserts a permission under its identifier; a second one with the same
    // identifier replaces the first.
    void add(Permission permission);
    void add(PermissionSet set);
};

// Manifests by identifier, in byte order: std::string compares as unsigned
// bytes, so "__app-acl__" (0x5F) sorts before every lower-case identifier.
using Manifests = std::map<std::string, Manifest, std::less<>>;

// The naming rule for a command: "_" becomes "-" ("set_title" -> "set-title").
std::string permission_stem(std::string_view command);
// "allow-<stem>" allowing exactly [command]; "deny-<stem>" denying exactly it.
Permission allow_permission(std::string_view command);
Permission deny_permission(std::string_view command);
// Adds the allow and deny permission of every command.
void add_rule_permissions(Manifest& manifest, std::span<const std::string_view> commands);
// A default set of `default` with an empty description and these members.
PermissionSet default_set(std::span<const std::string_view> members);

// A manifest that holds exactly the two rule permissions of each command and
// nothing else; the form of the application's own manifest.
Manifest rule_manifest(std::span<const std::string_view> commands);

// Splits a reference at its last ":" into manifest and entry
// ("core:path:default" -> {"core:path", "default"}); no ":" gives no manifest.
struct Reference {
    std::optional<std::string_view> manifest;
    std::string_view entry;
};
Reference split_reference(std::string_view reference);

}  // namespace webshell::acl

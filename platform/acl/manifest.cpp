/*
 * Builds scope values and manifests, and maps platforms to names. Each ScopeValue factory stores
 * one alternative of the variant. map sorts its members by key and keeps the last of equal keys,
 * which lets find search by bisection, and json writes the value recursively through json::Writer.
 * allow_permission and deny_permission apply the naming rule to one command, add_rule_permissions
 * adds both for each command, and rule_manifest builds on it. split_reference takes apart the
 * member references of permission sets.
 */
#include "platform/acl/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/json/writer.hpp"

#if defined(__APPLE__)
#include <TargetConditionals.h>
#endif

namespace webshell::acl {

ScopeValue ScopeValue::flag(bool value) {
    ScopeValue v;
    v.value_ = value;
    return v;
}

ScopeValue ScopeValue::number(double value) {
    ScopeValue v;
    v.value_ = value;
    return v;
}

ScopeValue ScopeValue::text(std::string value) {
    ScopeValue v;
    v.value_ = std::move(value);
    return v;
}

ScopeValue ScopeValue::list(List items) {
    ScopeValue v;
    v.value_ = std::move(items);
    return v;
}

ScopeValue ScopeValue::map(Map members) {
    // Stable, so that of equal keys the later member comes last and survives.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Example: ("b",1), ("a",2), ("b",3) sorts to a2, b1, b3 and collapses to a2, b3.
    Map unique;
    for (auto& member : members) {
        if (!unique.empty() && unique.back().first == member.first) {
            unique.back() = std::move(member);
        } else {
            unique.push_back(std::move(member));
        }
    }
    ScopeValue v;
    v.value_ = std::move(unique);
    return v;
}

ScopeValue ScopeValue::path(std::string pattern) {
    Map members;
    members.emplace_back("path", text(std::move(pattern)));
    return map(std::move(members));
}

const ScopeValue* ScopeValue::find(std::string_view key) const {
    const Map* members = as_map();
    if (!members) return nullptr;
    // Bisection is valid because every Map held in a value comes through map(), which sorted it.
    auto it =
        std::lower_bound(members->begin(), members->end(), key,
                         [](const auto& member, std::string_view k) { return member.first < k; });
    if (it == members->end() || it->first != key) return nullptr;
    return &it->second;
}

namespace {

void write_value(json::Writer& w, const ScopeValue& v) {
    if (const bool* b = v.as_flag()) {
        w.boolean(*b);
    } else if (const double* d = v.as_number()) {
        if (!std::isfinite(*d)) {
            w.null();  // JSON has no form for these
            return;
        }
        // The shortest form that to_chars gives for a finite double fits in 32 bytes; for example
        // 0.1 becomes "0.1" and 1e100 becomes "1e+100", both valid JSON numbers.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        w.raw(std::string_view(buf, r.ptr));
    } else if (const std::string* s = v.as_text()) {
        w.string(*s);
    } else if (const ScopeValue::List* items = v.as_list()) {
        w.begin_array();
        for (const auto& item : *items) write_value(w, item);
        w.end_array();
    } else if (const ScopeValue::Map* members = v.as_map()) {
        w.begin_object();
        for (const auto& [key, value] : *members) {
            w.key(key);
            write_value(w, value);
        }
        w.end_object();
    } else {
        // Reached only for null, the one alternative left.
        w.null();
    }
}

}  // namespace

std::string ScopeValue::json() const {
    std::string out;
    json::Writer w(out);
    write_value(w, *this);
    return out;
}

std::string_view platform_name(Platform platform) {
    switch (platform) {
        case Platform::MacOS:
            return "macos";
        case Platform::Windows:
            return "windows";
        case Platform::Linux:
            return "linux";
        case Platform::Android:
            return "android";
        case Platform::Ios:
            return "ios";
    }
    // Reached only by a value outside the five enumerators.
    return "unknown";
}

std::optional<Platform> platform_from_name(std::string_view name) {
    // The list must hold every enumerator for each name to map back; an unknown name, or one in
    // other case such as "MacOS", gives no platform.
    for (Platform p :
         {Platform::MacOS, Platform::Windows, Platform::Linux, Platform::Android, Platform::Ios}) {
        if (platform_name(p) == name) return p;
    }
    return std::nullopt;
}

Platform build_platform() {
#if defined(__ANDROID__)
    return Platform::Android;
#elif defined(__APPLE__)
#if defined(TARGET_OS_IPHONE) && TARGET_OS_IPHONE
    return Platform::Ios;
#else
    return Platform::MacOS;
#endif
#elif defined(_WIN32)
    return Platform::Windows;
#else
    // Any other target counts as Linux.
    return Platform::Linux;
#endif
}

bool Permission::applies_on(Platform platform) const {
    // An absent list admits every platform, while an empty list admits none.
    return !platforms ||
           std::find(platforms->begin(), platforms->end(), platform) != platforms->end();
}

void Manifest::add(Permission permission) {
    // The identifier is copied first because the permission itself is moved into the map in the
    // same call.
    std::string key = permission.identifier;
    permissions.insert_or_assign(std::move(key), std::move(permission));
}

void Manifest::add(PermissionSet set) {
    std::string key = set.identifier;
    permission_sets.insert_or_assign(std::move(key), std::move(set));
}

std::string permission_stem(std::string_view command) {
    std::string stem(command);
    // Only underscores change: "set_title" becomes "set-title", and case and other characters are
    // kept.
    std::replace(stem.begin(), stem.end(), '_', '-');
    return stem;
}

Permission allow_permission(std::string_view command) {
    Permission p;
    p.identifier = "allow-" + permission_stem(command);
    p.commands_allow.emplace_back(command);
    return p;
}

Permission deny_permission(std::string_view command) {
    Permission p;
    p.identifier = "deny-" + permission_stem(command);
    p.commands_deny.emplace_back(command);
    return p;
}

void add_rule_permissions(Manifest& manifest, std::span<const std::string_view> commands) {
    for (std::string_view command : commands) {
        manifest.add(allow_permission(command));
        manifest.add(deny_permission(command));
    }
}

PermissionSet default_set(std::span<const std::string_view> members) {
    PermissionSet set;
    // The set is named "default" whatever its members are.
    set.identifier = std::string(kDefaultSet);
    set.permissions.assign(members.begin(), members.end());
    return set;
}

Manifest rule_manifest(std::span<const std::string_view> commands) {
    Manifest m;
    add_rule_permissions(m, commands);
    return m;
}

Reference split_reference(std::string_view reference) {
    // The last colon splits, so "core:path:default" gives manifest "core:path", and ":x" gives an
    // empty manifest. Both parts view the input, which must outlive the result.
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {std::nullopt, reference};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

}  // namespace webshell::acl

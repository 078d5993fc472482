// Resolved grants: what capabilities allow and deny, keyed by command.
//
// Command keys: a command of the application is keyed by its bare name
// ("queue_put"), exactly as the application's command handler matches it. A
// command of any other manifest (a device-feature module or a core facility)
// is keyed "module:<manifest>/<command>", e.g. "module:fs/write_file" or
// "module:core:window/set_title"; page script calls it under that name.
// Application command names never contain ":" or "/", so the two forms never
// meet.
//
// Thread safety: plain values. The access-control state (authority.hpp) is
// what shares them between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/acl/label_pattern.hpp"
#include "platform/acl/manifest.hpp"
#include "platform/url/url.hpp"

namespace webshell::acl {

inline constexpr std::string_view kCommandKeyPrefix = "module:";

// The key of `command` of manifest `manifest` (bare for kAppManifest).
std::string command_key(std::string_view manifest, std::string_view command);

// A command key taken apart: the manifest is kAppManifest for a bare key.
struct CommandName {
    std::string_view manifest;
    std::string_view command;
};
// Fails for a qualified key without "/" or with an empty part.
[[nodiscard]] std::expected<CommandName, std::string> split_command_key(std::string_view key);

// The application's own pages: those the platform serves itself from its
// asset origin. Only the platform can say that a caller is one of them.
struct OwnPages {
    bool operator==(const OwnPages&) const = default;
};

// A remote URL pattern: an origin followed by "/*", e.g.
// "https://192.0.2.10:8443/*". The bridge knows no more of a caller than its
// frame's origin, so a pattern covers a whole origin; patterns that name a
// narrower path, a query, a fragment or credentials are refused rather than
// widened. The caller is matched by comparing parsed origins.
class RemotePattern {
  public:
    [[nodiscard]] static std::expected<RemotePattern, std::string> parse(std::string_view text);

    const std::string& text() const { return text_; }
    const url::Origin& origin() const { return origin_; }
    // An opaque caller origin never matches.
    bool matches(const url::Origin& caller) const;

    bool operator==(const RemotePattern& other) const { return text_ == other.text_; }

  private:
    RemotePattern(std::string text, url::Origin origin)
        : text_(std::move(text)), origin_(std::move(origin)) {}
    std::string text_;
    url::Origin origin_;
};

// Whom an entry admits.
using OriginKind = std::variant<OwnPages, RemotePattern>;

struct ResolvedCommand {
    OriginKind origin;
    std::string capability;  // the capability that produced the entry
    std::string permission;  // as its manifest stores it, without a prefix
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
    std::optional<std::uint64_t> scope_id;  // key into ResolvedGrants::command_scopes

    bool operator==(const ResolvedCommand&) const = default;
};

using CommandEntries = std::map<std::string, std::vector<ResolvedCommand>, std::less<>>;

struct ResolvedGrants {
    CommandEntries allowed_commands;  // by command key
    CommandEntries denied_commands;
    std::map<std::uint64_t, Scopes> command_scopes;
    // Scope values of permissions without commands, by manifest identifier;
    // they apply to every command of that manifest.
    std::map<std::string, Scopes, std::less<>> global_scopes;
    // When true the access check also covers the application's own commands.
    bool has_app_manifest = false;
};

}  // namespace webshell::acl

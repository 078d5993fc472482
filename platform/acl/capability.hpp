// Capabilities and their resolution into grants.
//
// A capability names permissions (and permission sets) of the manifests and
// says to whom and where they apply: the application's own pages and/or
// remote origins, in windows and web views whose labels match its patterns.
//
// Reference rule for the permissions a capability names: an identifier
// without ":" is sought in the application's manifest; "<manifest>:<entry>"
// in that manifest (split at the last ":", so "core:path:default" is the
// entry "default" of "core:path"). The entry "default" is the manifest's
// default set; any other entry is sought first among the named sets, then
// among the permissions. A set stands for its members, in order: a member
// whose prefix names a manifest is sought there, any other member as written
// in the set's own manifest; a member is sought first among the permissions,
// then among the named sets. Permissions whose platform list leaves out the
// running platform are dropped.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/grants.hpp"
#include "platform/acl/manifest.hpp"

namespace webshell::acl {

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> remote_urls;            // remote URL patterns (see RemotePattern)
    bool own_pages = true;                           // also applies to the application's own pages
    std::vector<std::string> windows;                // window-label patterns
    std::vector<std::string> webviews;               // webview-label patterns
    std::vector<std::string> permissions;            // references, in order
    std::optional<std::vector<Platform>> platforms;  // absent: every platform
};

// Builds a capability step by step; defaults as in `Capability`.
class CapabilityBuilder {
  public:
    explicit CapabilityBuilder(std::string identifier) { c_.identifier = std::move(identifier); }

    CapabilityBuilder& description(std::string text) {
        c_.description = std::move(text);
        return *this;
    }
    CapabilityBuilder& remote(std::string url_pattern) {
        c_.remote_urls.push_back(std::move(url_pattern));
        return *this;
    }
    CapabilityBuilder& own_pages(bool on) {
        c_.own_pages = on;
        return *this;
    }
    CapabilityBuilder& window(std::string pattern) {
        c_.windows.push_back(std::move(pattern));
        return *this;
    }
    CapabilityBuilder& webview(std::string pattern) {
        c_.webviews.push_back(std::move(pattern));
        return *this;
    }
    CapabilityBuilder& permission(std::string reference) {
        c_.permissions.push_back(std::move(reference));
        return *this;
    }
    // Restricts the capability to the platforms added; without any it
    // applies everywhere.
    CapabilityBuilder& platform(Platform platform) {
        if (!c_.platforms) c_.platforms.emplace();
        c_.platforms->push_back(platform);
        return *this;
    }

    const Capability& capability() const { return c_; }

  private:
    Capability c_;
};

// Resolves `capability` against `manifests` for the running `platform` and
// appends its entries to `grants`, after the entries already there. On error
// `grants` is left exactly as it was. A capability whose platform list leaves
// out `platform` is still checked but adds nothing.
//
// Errors: "unknown ACL for <prefix>, expected one of <ids>", "unknown
// permission <entry> for <manifest>" (the application's manifest is called
// "app manifest"), "permission <member> not found from set <set>", and
// errors naming an unparsable window, webview or remote URL pattern.
[[nodiscard]] std::expected<void, std::string> resolve_capability(ResolvedGrants& grants,
                                                                  const Manifests& manifests,
                                                                  const Capability& capability,
                                                                  Platform platform);

// A permission reached by resolution, with the manifest that holds it.
struct ReachedPermission {
    std::string_view manifest;
    const Permission* permission;
};

// The permissions that `reference` stands for, after platform filtering, in
// order. Errors as for `resolve_capability`.
[[nodiscard]] std::expected<std::vector<ReachedPermission>, std::string> expand_reference(
    const Manifests& manifests, std::string_view reference, Platform platform);

// Reads a capability from its text form, one setting per line:
//   identifier <id>          (required, once)
//   description <text>
//   own-pages yes|no         (default yes)
//   remote <url pattern>
//   window <label pattern>
//   webview <label pattern>
//   permission <reference>
//   platform macos|windows|linux|android|ios
// Blank lines and lines starting with "#" are skipped; the value is the rest
// of the line with surrounding blanks removed.
[[nodiscard]] std::expected<CapabilityBuilder, std::string> parse_capability_text(
    std::string_view text);

}  // namespace webshell::acl

/*
 * Turns capability references into concrete permissions and appends the resulting entries to the
 * grants. An Expander walks the references. `top` resolves a name as a capability writes it, `set`
 * walks a permission set's members in order with `member` resolving each one, and `reach` records
 * each permission that applies on the running platform. `open_` tracks the sets being walked to
 * catch cycles. `resolve_capability` parses every pattern and expands every reference before
 * writing anything, then adds one entry per command and origin kind. `parse_capability_text`
 * collects settings line by line and applies them once the identifier is known.
 */
#include "platform/acl/capability.hpp"

#include <algorithm>
#include <utility>

namespace webshell::acl {

namespace {

// Display name used only in error texts, so the application's manifest reads as "app manifest".
std::string manifest_name(std::string_view manifest) {
    return manifest == kAppManifest ? std::string("app manifest") : std::string(manifest);
}

// Lists the manifest ids in the map's iteration order, comma-separated.
std::string unknown_acl(const Manifests& manifests, std::string_view prefix) {
    std::string text = "unknown ACL for " + std::string(prefix) + ", expected one of ";
    bool first = true;
    for (const auto& [id, manifest] : manifests) {
        if (!first) text += ", ";
        first = false;
        text += id;
    }
    return text;
}

// One Expander may take several `top` calls and accumulates all of them; a permission reached
// twice appears twice. Reached entries point into the manifests' keys and permissions, so they
// stay valid only as long as those manifests do.
class Expander {
  public:
    Expander(const Manifests& manifests, Platform platform)
        : manifests_(manifests), platform_(platform) {}

    // A reference as a capability names it.
    [[nodiscard]] std::expected<void, std::string> top(std::string_view reference) {
        const Reference ref = split_reference(reference);
        const std::string_view manifest_id = ref.manifest.value_or(kAppManifest);
        auto it = manifests_.find(manifest_id);
        // A prefix naming no manifest is an error. With no prefix and no application manifest,
        // "default" quietly yields nothing, while any other name is an error.
        if (it == manifests_.end()) {
            if (ref.manifest) return std::unexpected(unknown_acl(manifests_, *ref.manifest));
            // Without an application manifest nothing unprefixed exists.
            if (ref.entry == kDefaultSet) return {};
            return std::unexpected("unknown permission " + std::string(ref.entry) + " for " +
                                   manifest_name(manifest_id));
        }
        const Manifest& manifest = it->second;
        // A manifest without a default set makes "default" expand to nothing rather than fail.
        if (ref.entry == kDefaultSet) {
            if (!manifest.default_set) return {};
            return set(it->first, *manifest.default_set);
        }
        // At the top level, named sets are sought before permissions; `member` uses the opposite
        // order.
        if (auto s = manifest.permission_sets.find(ref.entry);
            s != manifest.permission_sets.end()) {
            return set(it->first, s->second);
        }
        if (auto p = manifest.permissions.find(ref.entry); p != manifest.permissions.end()) {
            reach(it->first, p->second);
            return {};
        }
        return std::unexpected("unknown permission " + std::string(ref.entry) + " for " +
                               manifest_name(manifest_id));
    }

    // Moves the result out, so a second `take` returns an empty vector.
    std::vector<ReachedPermission> take() { return std::move(reached_); }

  private:
    [[nodiscard]] std::expected<void, std::string> set(std::string_view manifest_id,
                                                       const PermissionSet& s) {
        // A set that contains itself, directly or through others, would never end.
        for (const auto& [m, open] : open_) {
            if (m == manifest_id && open == &s) {
                return std::unexpected("permission set " + s.identifier + " of " +
                                       manifest_name(manifest_id) + " contains itself");
            }
        }
        open_.emplace_back(manifest_id, &s);
        for (const std::string& member : s.permissions) {
            auto r = this->member(manifest_id, s, member);
            if (!r) return r;
        }
        open_.pop_back();
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> member(std::string_view set_manifest,
                                                          const PermissionSet& s,
                                                          std::string_view member) {
        const Reference ref = split_reference(member);
        // If the member's prefix names a known manifest, the entry is sought there. Otherwise the
        // whole member text, colons included, is sought in the set's own manifest. The fallback
        // `find` always succeeds, because `set_manifest` is always a key taken from an iterator.
        auto it = ref.manifest ? manifests_.find(*ref.manifest) : manifests_.end();
        std::string_view entry = ref.entry;
        if (it == manifests_.end()) {
            it = manifests_.find(set_manifest);
            entry = member;
        }
        const Manifest& manifest = it->second;
        if (entry == kDefaultSet) {
            if (!manifest.default_set) return {};
            return set(it->first, *manifest.default_set);
        }
        if (auto p = manifest.permissions.find(entry); p != manifest.permissions.end()) {
            reach(it->first, p->second);
            return {};
        }
        if (auto n = manifest.permission_sets.find(entry); n != manifest.permission_sets.end()) {
            return set(it->first, n->second);
        }
        return std::unexpected("permission " + std::string(member) + " not found from set " +
                               s.identifier);
    }

    // Permissions for other platforms are dropped silently; this is not an error.
    void reach(std::string_view manifest_id, const Permission& p) {
        if (p.applies_on(platform_)) reached_.push_back({manifest_id, &p});
    }

    const Manifests& manifests_;
    Platform platform_;
    std::vector<ReachedPermission> reached_;
    // Stack of the sets currently being expanded, innermost last.
    std::vector<std::pair<std::string_view, const PermissionSet*>> open_;
};

// An absent list on the source side leaves the target as it was. A present but empty list makes
// the target present and empty. Values are appended without removing duplicates.
void append_scopes(Scopes& into, const Scopes& from) {
    auto append = [](std::optional<std::vector<ScopeValue>>& to,
                     const std::optional<std::vector<ScopeValue>>& values) {
        if (!values) return;
        if (!to) to.emplace();
        to->insert(to->end(), values->begin(), values->end());
    };
    append(into.allow, from.allow);
    append(into.deny, from.deny);
}

}  // namespace

std::expected<std::vector<ReachedPermission>, std::string> expand_reference(
    const Manifests& manifests, std::string_view reference, Platform platform) {
    Expander e(manifests, platform);
    if (auto r = e.top(reference); !r) return std::unexpected(r.error());
    return e.take();
}

std::expected<void, std::string> resolve_capability(ResolvedGrants& grants,
                                                    const Manifests& manifests,
                                                    const Capability& capability,
                                                    Platform platform) {
    // Everything is worked out first and only then appended, so that a
    // failure leaves the grants untouched.
    std::vector<OriginKind> origins;
    if (capability.own_pages) origins.emplace_back(OwnPages{});
    for (const std::string& text : capability.remote_urls) {
        auto pattern = RemotePattern::parse(text);
        if (!pattern) return std::unexpected(pattern.error());
        origins.emplace_back(std::move(*pattern));
    }
    std::vector<LabelPattern> windows, webviews;
    for (const std::string& text : capability.windows) {
        auto pattern = LabelPattern::parse(text);
        if (!pattern) return std::unexpected("invalid window pattern: " + pattern.error());
        windows.push_back(std::move(*pattern));
    }
    for (const std::string& text : capability.webviews) {
        auto pattern = LabelPattern::parse(text);
        if (!pattern) return std::unexpected("invalid webview pattern: " + pattern.error());
        webviews.push_back(std::move(*pattern));
    }

    // All references are expanded before the platform test below, so a capability meant for
    // another platform still fails on a bad reference.
    Expander e(manifests, platform);
    for (const std::string& reference : capability.permissions) {
        if (auto r = e.top(reference); !r) return std::unexpected(r.error());
    }
    const std::vector<ReachedPermission> reached = e.take();

    // A capability for another platform, or one that covers no caller at
    // all, grants nothing.
    if (capability.platforms &&
        std::find(capability.platforms->begin(), capability.platforms->end(), platform) ==
            capability.platforms->end()) {
        return {};
    }
    // No origin kinds means `own_pages` is off and no remote patterns were given, so no caller
    // could ever match.
    if (origins.empty()) return {};

    // The scope map is ordered, so the next id is one past the largest key. With keys {0, 1, 4}
    // the next is 5; with none it is 0.
    std::uint64_t next_scope =
        grants.command_scopes.empty() ? 0 : grants.command_scopes.rbegin()->first + 1;
    for (const ReachedPermission& r : reached) {
        const Permission& p = *r.permission;
        std::optional<std::uint64_t> scope_id;
        // A scope on a permission without commands merges into its manifest's global scope.
        // Otherwise the scope gets a fresh id shared by that permission's allow and deny entries.
        if (!p.scope.empty()) {
            if (p.commands_allow.empty() && p.commands_deny.empty()) {
                // Scope values without commands apply to the whole manifest.
                append_scopes(grants.global_scopes[std::string(r.manifest)], p.scope);
            } else {
                scope_id = next_scope++;
                grants.command_scopes.emplace(*scope_id, p.scope);
            }
        }
        // One entry is written per command and origin kind, each with its own copy of the label
        // patterns. Two allowed commands with own pages plus one remote pattern give four entries.
        auto add = [&](CommandEntries& into, const std::vector<std::string>& commands) {
            for (const std::string& command : commands) {
                auto& list = into[command_key(r.manifest, command)];
                for (const OriginKind& origin : origins) {
                    list.push_back(ResolvedCommand{origin, capability.identifier, p.identifier,
                                                   windows, webviews, scope_id});
                }
            }
        };
        add(grants.allowed_commands, p.commands_allow);
        // Deny entries carry origins and labels like the allow entries, but `check` refuses on any
        // deny entry without looking at them.
        add(grants.denied_commands, p.commands_deny);
    }
    return {};
}

std::expected<CapabilityBuilder, std::string> parse_capability_text(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r";
    std::optional<CapabilityBuilder> builder;
    // Settings read before the identifier line wait here.
    std::vector<std::pair<std::string, std::string>> settings;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A final line without a newline is still read; a trailing newline simply ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        const auto first = line.find_first_not_of(kBlanks);
        // Skipped lines still count, so line numbers in error texts match the input.
        if (first == std::string_view::npos || line[first] == '#') continue;
        line = line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
        // The key runs to the first blank. Because the line was trimmed first, a gap always has a
        // non-blank value after it.
        const auto gap = line.find_first_of(kBlanks);
        const std::string_view key = line.substr(0, gap);
        std::string_view value;
        if (gap != std::string_view::npos) {
            value = line.substr(gap);
            value.remove_prefix(value.find_first_not_of(kBlanks));
        }
        const std::string where = "line " + std::to_string(line_no) + ": ";
        // Every setting needs a value, "identifier" included.
        if (value.empty()) return std::unexpected(where + std::string(key) + " needs a value");

        // Only the identifier is limited to one. Other keys may repeat: a later description
        // replaces an earlier one, and list settings accumulate.
        if (key == "identifier") {
            if (builder) return std::unexpected(where + "a second identifier");
            builder.emplace(std::string(value));
        } else if (key == "description" || key == "own-pages" || key == "remote" ||
                   key == "window" || key == "webview" || key == "permission" ||
                   key == "platform") {
            // These values are checked while reading, so the error can name its line; applying
            // them later cannot fail.
            if (key == "own-pages" && value != "yes" && value != "no") {
                return std::unexpected(where + "own-pages is yes or no, not " + std::string(value));
            }
            if (key == "platform" && !platform_from_name(value)) {
                return std::unexpected(where + "unknown platform " + std::string(value));
            }
            settings.emplace_back(std::string(key), std::string(value));
        } else {
            return std::unexpected(where + "unknown setting " + std::string(key));
        }
    }
    if (!builder) return std::unexpected("the capability has no identifier");
    // Settings are applied in reading order, which keeps the order of the list settings, including
    // permissions.
    for (auto& [key, value] : settings) {
        if (key == "description") {
            builder->description(std::move(value));
        } else if (key == "own-pages") {
            builder->own_pages(value == "yes");
        } else if (key == "remote") {
            builder->remote(std::move(value));
        } else if (key == "window") {
            builder->window(std::move(value));
        } else if (key == "webview") {
            builder->webview(std::move(value));
        } else if (key == "permission") {
            builder->permission(std::move(value));
        } else {
            // Only "platform" can reach this branch, since unknown keys were rejected. Its name
            // was validated during reading, so the dereference holds.
            builder->platform(*platform_from_name(value));
        }
    }
    return std::move(*builder);
}

}  // namespace webshell::acl

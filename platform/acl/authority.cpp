/*
 * Implements the access check and the grant store behind one reader-writer lock. `check` reads the
 * resolved grants under a shared lock, copies out the admitting entries and drops the lock before
 * any refusal text is built, since that text reads only the const manifests and platform.
 * `add_capability` takes the lock exclusively and hands the grants to `resolve_capability`, which
 * either appends or leaves them unchanged on error. The scope readers copy their values out under
 * the shared lock. The unnamed-namespace helpers match an entry's origin kind and label patterns
 * against a caller.
 */
#include "platform/acl/authority.hpp"

#include <algorithm>

namespace webshell::acl {

namespace {

// Any kind other than OwnPages is read as a RemotePattern. Own-page callers have no origin, so a
// remote pattern never matches them, and an OwnPages kind never matches a remote caller.
bool origin_matches(const OriginKind& kind, const Caller& caller) {
    if (std::holds_alternative<OwnPages>(kind)) return caller.is_own_pages();
    const url::Origin* origin = caller.origin();
    return origin && std::get<RemotePattern>(kind).matches(*origin);
}

// An empty pattern list matches nothing, so an entry without webview patterns can only be admitted
// through its window patterns.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const LabelPattern& p) { return p.matches(label); });
}

// Exact comparison of the bare command name against the permission's allow list, with no pattern
// matching.
bool allows(const Permission& p, std::string_view command) {
    return std::find(p.commands_allow.begin(), p.commands_allow.end(), command) !=
           p.commands_allow.end();
}

}  // namespace

Authority::Authority(Manifests manifests, ResolvedGrants grants, Platform platform)
    : manifests_(std::move(manifests)), platform_(platform), grants_(std::move(grants)) {}

std::expected<std::vector<ResolvedCommand>, std::string> Authority::check(
    std::string_view command_key, std::string_view window, std::string_view webview,
    const Caller& caller) const {
    rt::ReaderLock lock(mutex_);
    // Keys without kCommandKeyPrefix are the application's own commands. Without the app-manifest
    // flag, these are admitted with an empty entry list instead of being refused.
    const bool app_command = !command_key.starts_with(kCommandKeyPrefix);
    if (app_command && !grants_.has_app_manifest) return std::vector<ResolvedCommand>{};

    // A single denied entry refuses the command for every caller, window and webview, whatever the
    // allowed entries say. An empty denied list counts as no denial.
    if (auto denied = grants_.denied_commands.find(command_key);
        denied != grants_.denied_commands.end() && !denied->second.empty()) {
        lock.unlock();
        return std::unexpected(refusal_text(command_key));
    }
    std::vector<ResolvedCommand> admitting;
    if (auto allowed = grants_.allowed_commands.find(command_key);
        allowed != grants_.allowed_commands.end()) {
        for (const ResolvedCommand& entry : allowed->second) {
            if (!origin_matches(entry.origin, caller)) continue;
            // Webview and window patterns are alternatives: an entry whose window pattern matches
            // is admitted even if none of its webview patterns does.
            if (any_matches(entry.webviews, webview) || any_matches(entry.windows, window)) {
                admitting.push_back(entry);
            }
        }
    }
    lock.unlock();
    // Both cases end here: the command has no allowed list at all, or none of its entries fit this
    // caller and these labels.
    if (admitting.empty()) return std::unexpected(refusal_text(command_key));
    return admitting;
}

// Because `resolve_capability` returns before touching the grants on every error, readers never
// see a partly added capability.
std::expected<void, std::string> Authority::add_capability(const CapabilityBuilder& capability) {
    rt::WriterLock lock(mutex_);
    return resolve_capability(grants_, manifests_, capability.capability(), platform_);
}

std::string Authority::refusal_text(std::string_view command_key) const {
    // Only the manifests are read here, never the grants: a refusal tells
    // what would allow the command, not what exists for it.
    std::vector<std::string> allowing;
    // A key that does not split yields only "no permission allows it". For the app manifest the
    // prefix is empty, so names appear bare; for "core:window" a permission is listed as
    // "core:window:<id>".
    if (auto name = split_command_key(command_key)) {
        if (auto it = manifests_.find(name->manifest); it != manifests_.end()) {
            const std::string prefix = it->first == kAppManifest ? std::string() : it->first + ":";
            for (const auto& [id, permission] : it->second.permissions) {
                if (permission.applies_on(platform_) && allows(permission, name->command)) {
                    allowing.push_back(prefix + id);
                }
            }
            // The default set is named only if its expansion reaches a permission of this same
            // manifest allowing the command. Members drawn from other manifests do not count, and
            // an expansion error leaves the default set unnamed.
            if (it->second.default_set) {
                auto reached =
                    expand_reference(manifests_, prefix + std::string(kDefaultSet), platform_);
                if (reached &&
                    std::any_of(reached->begin(), reached->end(), [&](const ReachedPermission& r) {
                        return r.manifest == it->first && allows(*r.permission, name->command);
                    })) {
                    allowing.push_back(prefix + std::string(kDefaultSet));
                }
            }
        }
    }
    std::string text = "command " + std::string(command_key) + " is not allowed here; ";
    if (allowing.empty()) return text + "no permission allows it";
    text += "permissions that would allow it: ";
    for (std::size_t i = 0; i < allowing.size(); ++i) {
        if (i) text += ", ";
        text += allowing[i];
    }
    return text;
}

// The whole grants structure is copied under the shared lock, so the result does not change if
// capabilities are added later.
ResolvedGrants Authority::grants() const {
    rt::ReaderLock lock(mutex_);
    return grants_;
}

// Ids are the numbers `resolve_capability` assigned when it stored a permission's scope.
std::optional<Scopes> Authority::command_scope(std::uint64_t id) const {
    rt::ReaderLock lock(mutex_);
    auto it = grants_.command_scopes.find(id);
    if (it == grants_.command_scopes.end()) return std::nullopt;
    return it->second;
}

std::optional<Scopes> Authority::global_scope(std::string_view manifest) const {
    rt::ReaderLock lock(mutex_);
    auto it = grants_.global_scopes.find(std::string(manifest));
    if (it == grants_.global_scopes.end()) return std::nullopt;
    return it->second;
}

}  // namespace webshell::acl

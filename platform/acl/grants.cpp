#include "platform/acl/grants.hpp"

namespace webshell::acl {

std::string command_key(std::string_view manifest, std::string_view command) {
    if (manifest == kAppManifest) return std::string(command);
    std::string key(kCommandKeyPrefix);
    key.append(manifest).append("/").append(command);
    return key;
}

std::expected<CommandName, std::string> split_command_key(std::string_view key) {
    // Any key without the prefix is taken as an application command, whatever it contains.
    if (!key.starts_with(kCommandKeyPrefix)) return CommandName{kAppManifest, key};
    std::string_view rest = key.substr(kCommandKeyPrefix.size());
    // The first slash ends the manifest, so "module:core:window/set_title" gives manifest
    // "core:window" and command "set_title".
    const auto slash = rest.find('/');
    // Refuses "module:fs", "module:/x" and "module:fs/".
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
        return std::unexpected("command " + std::string(key) +
                               " is not of the form module:<module>/<command>");
    }
    const std::string_view manifest = rest.substr(0, slash);
    // The application's commands have their bare names only.
    if (manifest == kAppManifest) {
        return std::unexpected("command " + std::string(key) + " names no module");
    }
    return CommandName{manifest, rest.substr(slash + 1)};
}

std::expected<RemotePattern, std::string> RemotePattern::parse(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return std::unexpected("invalid remote URL pattern " + std::string(text) + ": " +
                               std::string(why));
    };
    auto url = url::parse(text);
    if (!url) return fail(url.error().description());
    if (url->has_credentials()) return fail("it must not carry a user name or password");
    if (url->query() || url->fragment()) return fail("it must not carry a query or fragment");
    if (url->path() != "/*") return fail("it must be an origin followed by /*");
    url::Origin origin = url->origin();
    if (origin.is_opaque()) return fail("its scheme has no origin that a page could have");
    return RemotePattern(std::string(text), std::move(origin));
}

bool RemotePattern::matches(const url::Origin& caller) const {
    return !caller.is_opaque() && caller == origin_;
}

}  // namespace webshell::acl

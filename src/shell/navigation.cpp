#include "src/shell/navigation.hpp"

#include "platform/app/asset_origin.hpp"

namespace tarvex::shell {

bool launcher_path(std::string_view path) {
    return path.empty() || path == "/" || path == "/index.html";
}

bool navigation_allowed(const webshell::url::Url& target,
                        const std::optional<webshell::url::Url>& server) {
    return navigation_allowed(target, server, webshell::app::kPagesOnAssetHost);
}

bool navigation_allowed(const webshell::url::Url& target,
                        const std::optional<webshell::url::Url>& server, bool kPagesOnAssetHost) {
    // 1. The asset origin: the asset scheme with any host, or http(s) on the
    //    asset host. Scheme and host are already lower case from the parser.
    const auto scheme = target.scheme();
    const bool on_asset_host = (scheme == "http" || scheme == "https") && target.host() &&
                               *target.host() == webshell::app::kAssetHost;
    // The asset host is reserved, so it is never the server's either; where
    // the platform serves no page there, an address on it reaches whatever
    // listens on this machine at that port.
    if (on_asset_host && !kPagesOnAssetHost) return false;
    // 2. Built-in pages: only the launcher, and never compared with the server.
    if (scheme == webshell::app::kAssetScheme || on_asset_host) return launcher_path(target.path());
    // 3. The blank page, exactly.
    if (target.href() == "about:blank") return true;
    // 4. The server's origin, whatever the path.
    return server && target.origin() == server->origin();
}

}  // namespace tarvex::shell

// The navigation policy of window `main`: the launcher page on the asset
// origin, the blank page, and pages of the server's origin; nothing else.
//
// Thread safety: pure functions; `CheckNavigation` holds an immutable copy of
// the server address and may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/url/url.hpp"

namespace tarvex::shell {

// True for the launcher's paths: empty, "/" or "/index.html" (exact).
bool launcher_path(std::string_view path);

// Whether window `main` may load `target`, given the accepted server address
// (absent when the configured address was refused). The http(s) form of the
// asset origin is one of the application's own only where the platform
// serves its pages there (`kPagesOnAssetHost`); elsewhere every address on
// the asset host is refused.
bool navigation_allowed(const webshell::url::Url& target,
                        const std::optional<webshell::url::Url>& server);
// The same for a platform that does, or does not, serve its pages on the
// asset host.
bool navigation_allowed(const webshell::url::Url& target,
                        const std::optional<webshell::url::Url>& server, bool kPagesOnAssetHost);

// The navigation callback of window `main`, holding its own copy of the
// server address.
class CheckNavigation {
  public:
    explicit CheckNavigation(std::optional<webshell::url::Url> server)
        : server_(std::move(server)) {}
    bool operator()(const webshell::url::Url& target) const {
        return navigation_allowed(target, server_);
    }

  private:
    std::optional<webshell::url::Url> server_;
};

// The callback for a server address (or none).
inline CheckNavigation check_navigation(std::optional<webshell::url::Url> server) {
    return CheckNavigation(std::move(server));
}

}  // namespace tarvex::shell

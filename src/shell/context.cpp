/*
 * Assembles the platform context from the build-time configuration, the given assets moved onto
 * the heap, a 32×32 window icon, package information built around the parsed built-in version, and
 * an access authority over the shell's manifests and grants.
 */
#include "src/shell/context.hpp"

#include <memory>
#include <string>
#include <utility>

#include "platform/acl/authority.hpp"
#include "platform/runtime/fatal.hpp"
#include "src/shell/config.hpp"
#include "src/shell/grants.hpp"
#include "src/shell/window_icon.hpp"

namespace tarvex::shell {

webshell::app::Context build_context(AssetContainer assets, const server::Result& server) {
    using namespace webshell::app;

    Config config = configuration(server);
    std::unique_ptr<Assets> stored_assets = std::make_unique<AssetContainer>(std::move(assets));
    Image default_window_icon{window_icon_pixels(), 32, 32};

    auto version = SemVer::parse(kVersion);
    // A built-in version that does not parse is a fatal error, so `*version` below is only reached
    // with a value.
    if (!version) webshell::rt::fatal("the built-in version does not parse: " + version.error());
    PackageInfo package_info{std::string(kProductName), std::move(*version), std::string(),
                             kPackageDescription,       kPackageName,        kHelpNotes};

    // The manifests and grants are moved into the shared authority, and `access` is not read
    // again.
    AccessControlData access = access_control_data();
    auto acl = std::make_shared<webshell::acl::Authority>(std::move(access.manifests),
                                                          std::move(access.grants), acl_platform());

    return Context{std::move(config), std::move(stored_assets), default_window_icon,
                   std::nullopt,      std::move(package_info),  std::move(acl),
                   std::nullopt};
}

}  // namespace tarvex::shell

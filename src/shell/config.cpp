#include "src/shell/config.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "platform/app/bridge_names.hpp"
#include "platform/url/url.hpp"

namespace tarvex::shell {

std::string content_security_policy(const server::Result& server) {
    std::string csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: ";
    csp += webshell::app::kIpcHttpOrigin;
    // Plain http only to this machine (every loopback form the server address
    // rules accept) and to the emulator host.
    csp +=
        " https: http://localhost:* http://127.0.0.1:* http://10.0.2.2:* http://*.localhost:*"
        " http://[::1]:*";
    if (server && server->scheme() == "http" && server->host() == "[::1]") {
        const std::uint16_t port = server->port().value_or(*webshell::url::default_port("http"));
        csp += " http://*:" + std::to_string(port);
    }
    csp +=
        "; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'; frame-src 'none'";
    return csp;
}

webshell::app::Config configuration(const server::Result& server) {
    using namespace webshell::app;
    Config config;
    config.product_name = kProductName;
    config.main_binary_name = "tarvex-desktop";
    config.version = kVersion;
    config.identifier = "org.korvelstrand.tarvex";

    // No window from the configuration: the setup step opens `main` itself.
    config.app.windows = {};
    config.app.security.csp = content_security_policy(server);
    config.app.security.freeze_prototype = true;
    config.app.security.dangerous_disable_asset_csp_modification = false;
    AssetProtocolConfig asset_protocol;
    asset_protocol.scope = {};
    config.app.security.asset_protocol = std::move(asset_protocol);
    config.app.security.pattern = Pattern::Brownfield;
    config.app.security.capabilities = {};
    config.app.macos_private_api = false;
    config.app.with_global_api = false;
    // A GTK application with the identifier as its id: the window's class
    // and icon match the desktop entry, and a second start for the same
    // data directory brings the running window forward instead.
    config.app.enable_gtk_app_id = true;

    config.build.frontend_dist = "../frontend";
    config.build.remove_unused_commands = false;
    config.build.additional_watch_folders = {};

    config.bundle.active = true;
    config.bundle.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
    config.bundle.use_local_tools_dir = false;
    WindowsBundleConfig windows;
    windows.webview_install_mode = WebviewInstallMode::DownloadBootstrapper;
    windows.silent = true;
    config.bundle.windows = windows;

    config.plugins = {};
    return config;
}

}  // namespace tarvex::shell

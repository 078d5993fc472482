/*
 * Holds two fixed lists of what the hosted app may call and turns them into one capability for a
 * given server. hosted_capability limits the capability to the server's remote pattern and to
 * window "main". It then adds an "allow-" permission for each hosted command, followed by the
 * module permissions exactly as listed. The builder is returned without being added; setup_step
 * adds it through the app.
 */
#include "src/shell/hosted.hpp"

#include <string>

#include "platform/acl/manifest.hpp"
#include "src/server/server.hpp"

namespace tarvex::shell {

namespace {

// Every name is a row of the command table; `server_url` and `report_probe`
// are for the application's own pages only.
constexpr std::string_view kHostedCommands[] = {
    "native_capabilities", "queue_put",       "queue_list",
    "queue_get",           "queue_remove",    "queue_stats",
    "queue_location",      "app_lock_status", "app_lock_authenticate",
};

// Each entry already carries its module's prefix and is passed through unchanged; a name that no
// manifest knows makes adding the capability fail.
constexpr std::string_view kHostedModulePermissions[] = {
    "notification:allow-is-permission-granted",
    "notification:allow-request-permission",
    "notification:allow-notify",
    "dialog:allow-save",
    "fs:allow-write-file",
    "barcode-scanner:allow-check-permissions",
    "barcode-scanner:allow-request-permissions",
    "barcode-scanner:allow-open-app-settings",
    "barcode-scanner:allow-scan",
    "barcode-scanner:allow-cancel",
    "biometric:allow-status",
    "biometric:allow-authenticate",
};

}  // namespace

std::span<const std::string_view> hosted_commands() {
    return kHostedCommands;
}

std::span<const std::string_view> hosted_module_permissions() {
    return kHostedModulePermissions;
}

webshell::acl::CapabilityBuilder hosted_capability(const webshell::url::Url& server) {
    webshell::acl::CapabilityBuilder capability("hosted-app");
    capability.remote(server::capability_pattern(server));
    capability.window("main");
    for (std::string_view command : kHostedCommands) {
        // Application permissions carry no prefix, and the stem turns "queue_put" into
        // "queue-put", which gives "allow-queue-put".
        capability.permission("allow-" + webshell::acl::permission_stem(command));
    }
    for (std::string_view permission : kHostedModulePermissions) {
        capability.permission(std::string(permission));
    }
    return capability;
}

}  // namespace tarvex::shell

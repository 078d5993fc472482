/*
 * Builds the barcode scanner's manifest from its six command names and sets a default set that
 * allows each of them.
 */
#include "platform/modules/barcode_scanner/manifest.hpp"

namespace webshell::modules::barcode_scanner {

namespace {

constexpr std::string_view kCommands[] = {
    "cancel", "check_permissions", "open_app_settings", "request_permissions", "scan", "vibrate",
};

// In stored order.
constexpr std::string_view kDefault[] = {
    "allow-cancel",
    "allow-check-permissions",
    "allow-open-app-settings",
    "allow-request-permissions",
    "allow-scan",
    "allow-vibrate",
};

}  // namespace

acl::Manifest manifest() {
    acl::Manifest m = acl::rule_manifest(kCommands);
    // kDefault lists one allow permission per entry of kCommands, in the same order.
    m.default_set = acl::default_set(kDefault);
    return m;
}

}  // namespace webshell::modules::barcode_scanner

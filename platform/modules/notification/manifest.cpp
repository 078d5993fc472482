/*
 * Builds the notification module's manifest from its command list through acl::rule_manifest and
 * adds a default set naming the allow permission of every one of the 16 commands.
 */
#include "platform/modules/notification/manifest.hpp"

namespace webshell::modules::notification {

namespace {

// Sixteen commands are listed, while the module's handle takes only three of them and returns
// false for the rest.
constexpr std::string_view kCommands[] = {
    "batch",
    "cancel",
    "check_permissions",
    "create_channel",
    "delete_channel",
    "get_active",
    "get_pending",
    "is_permission_granted",
    "list_channels",
    "notify",
    "permission_state",
    "register_action_types",
    "register_listener",
    "remove_active",
    "request_permission",
    "show",
};

// In stored order.
constexpr std::string_view kDefault[] = {
    "allow-is-permission-granted",
    "allow-request-permission",
    "allow-notify",
    "allow-register-action-types",
    "allow-register-listener",
    "allow-cancel",
    "allow-get-pending",
    "allow-remove-active",
    "allow-get-active",
    "allow-check-permissions",
    "allow-show",
    "allow-batch",
    "allow-list-channels",
    "allow-delete-channel",
    "allow-create-channel",
    "allow-permission-state",
};

}  // namespace

acl::Manifest manifest() {
    acl::Manifest m = acl::rule_manifest(kCommands);
    m.default_set = acl::default_set(kDefault);
    return m;
}

}  // namespace webshell::modules::notification

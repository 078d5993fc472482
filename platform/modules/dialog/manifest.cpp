/*
 * Builds the dialog module's manifest: the rule-derived pair for each of its three commands, plus
 * the "ask" and "confirm" pairs, which act on "message".
 */
#include "platform/modules/dialog/manifest.hpp"

namespace webshell::modules::dialog {

namespace {

constexpr std::string_view kCommands[] = {"message", "open", "save"};

// In stored order.
constexpr std::string_view kDefault[] = {"allow-message", "allow-save", "allow-open"};

}  // namespace

acl::Manifest manifest() {
    acl::Manifest m = acl::rule_manifest(kCommands);
    // Asking and confirming are message boxes too.
    for (std::string_view kind : {"ask", "confirm"}) {
        // Each extra permission is built as the allow or deny of "message" and only renamed, so
        // allow-ask and allow-confirm grant exactly what allow-message does.
        acl::Permission allow = acl::allow_permission("message");
        allow.identifier = "allow-" + std::string(kind);
        m.add(std::move(allow));
        acl::Permission deny = acl::deny_permission("message");
        deny.identifier = "deny-" + std::string(kind);
        m.add(std::move(deny));
    }
    m.default_set = acl::default_set(kDefault);
    return m;
}

}  // namespace webshell::modules::dialog

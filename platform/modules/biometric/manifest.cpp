/*
 * Builds the biometric module's manifest from its two commands and sets a default set allowing
 * both.
 */
#include "platform/modules/biometric/manifest.hpp"

namespace webshell::modules::biometric {

namespace {

constexpr std::string_view kCommands[] = {
    "authenticate",
    "status",
};

// In stored order.
constexpr std::string_view kDefault[] = {
    "allow-authenticate",
    "allow-status",
};

}  // namespace

acl::Manifest manifest() {
    acl::Manifest m = acl::rule_manifest(kCommands);
    m.default_set = acl::default_set(kDefault);
    return m;
}

}  // namespace webshell::modules::biometric

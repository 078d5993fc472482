// The permission manifests of the five device-feature modules, by identifier:
// "barcode-scanner", "biometric", "dialog", "fs", "notification".
#pragma once

#include "platform/acl/manifest.hpp"

namespace webshell::modules {

acl::Manifests module_manifests();

}  // namespace webshell::modules

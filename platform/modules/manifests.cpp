/*
 * Collects each device-feature module's permission manifest into one map keyed by that module's
 * identifier constant. Every call builds all five manifests afresh.
 */
#include "platform/modules/manifests.hpp"

#include <string>

#include "platform/modules/barcode_scanner/manifest.hpp"
#include "platform/modules/biometric/manifest.hpp"
#include "platform/modules/dialog/manifest.hpp"
#include "platform/modules/fs/manifest.hpp"
#include "platform/modules/notification/manifest.hpp"

namespace webshell::modules {

// emplace keeps the first entry if a key repeats.
acl::Manifests module_manifests() {
    acl::Manifests out;
    out.emplace(std::string(barcode_scanner::kIdentifier), barcode_scanner::manifest());
    out.emplace(std::string(biometric::kIdentifier), biometric::manifest());
    out.emplace(std::string(dialog::kIdentifier), dialog::manifest());
    out.emplace(std::string(fs::kIdentifier), fs::manifest());
    out.emplace(std::string(notification::kIdentifier), notification::manifest());
    return out;
}

}  // namespace webshell::modules

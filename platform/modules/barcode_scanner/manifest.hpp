// The barcode scanner module's permission manifest: an allow and a deny
// permission per command under the naming rule, and a default set. Its
// commands are keyed "module:barcode-scanner/<command>".
#pragma once

#include <string_view>

#include "platform/acl/manifest.hpp"

namespace webshell::modules::barcode_scanner {

// The module's identifier: its manifest's key and its permissions' prefix.
inline constexpr std::string_view kIdentifier = "barcode-scanner";

acl::Manifest manifest();

}  // namespace webshell::modules::barcode_scanner

// The biometric prompt module's permission manifest: an allow and a deny
// permission per command under the naming rule, and a default set. Its
// commands are keyed "module:biometric/<command>".
#pragma once

#include <string_view>

#include "platform/acl/manifest.hpp"

namespace webshell::modules::biometric {

// The module's identifier: its manifest's key and its permissions' prefix.
inline constexpr std::string_view kIdentifier = "biometric";

acl::Manifest manifest();

}  // namespace webshell::modules::biometric

// The dialog module's permission manifest: an allow and a deny permission per
// command under the naming rule, two more pairs ("ask", "confirm") that allow
// or deny the command "message", and a default set. Its commands are keyed
// "module:dialog/<command>".
#pragma once

#include <string_view>

#include "platform/acl/manifest.hpp"

namespace webshell::modules::dialog {

// The module's identifier: its manifest's key and its permissions' prefix.
inline constexpr std::string_view kIdentifier = "dialog";

acl::Manifest manifest();

}  // namespace webshell::modules::dialog

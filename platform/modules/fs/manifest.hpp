// The file-system module's permission manifest.
//
// Beside an allow and a deny permission per command it holds command groups
// ("read-all", "write-files", ...), path scopes for 25 location words (the
// application directories as a whole, "app", and 24 base directories, each as
// the directory with what lies directly in it, the directory alone ("-index")
// and the directory with everything below it ("-recursive")), six sets per
// word pairing a command group with a scope, two platform-limited denials of
// the web engine's own data, and a default set. The repetitive parts are
// generated from these rules. Its commands are keyed "module:fs/<command>".
//
// Scope values are maps {"path": pattern}, where a pattern is a base-directory
// variable ("$APPDATA") alone or followed by "/" and a rest in which "*" and
// "**" are wildcards.
#pragma once

#include <span>
#include <string_view>

#include "platform/acl/manifest.hpp"

namespace webshell::modules::fs {

// The module's identifier: its manifest's key and its permissions' prefix.
inline constexpr std::string_view kIdentifier = "fs";

// The 24 base directories, by their lower-case word ("appdata", ...); the
// variable of each is its word in capitals behind "$".
std::span<const std::string_view> base_directories();

acl::Manifest manifest();

}  // namespace webshell::modules::fs

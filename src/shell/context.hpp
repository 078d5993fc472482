// The application context the TARVEX shell hands to the platform.
#pragma once

#include "platform/app/context.hpp"
#include "src/server/server.hpp"
#include "src/shell/assets.hpp"

namespace tarvex::shell {

inline constexpr std::string_view kPackageDescription =
    "TARVEX native shell: desktop (Windows, macOS, Linux) and mobile (Android, iOS)";
inline constexpr std::string_view kPackageName = "tarvex-native";
// Below the options of --help: the one run-time setting and where the data is.
inline constexpr std::string_view kHelpNotes =
    "Environment:\n"
    "  TARVEX_URL  the TARVEX server to open: an https address, or http on this\n"
    "              machine or on the emulator host (http://10.0.2.2); without it\n"
    "              " TARVEX_DEFAULT_SERVER_URL
    "\n"
    "\n"
    "Data: the offline work queue and the instance lock are kept in\n"
    "$XDG_DATA_HOME/org.korvelstrand.tarvex (by default\n"
    "~/.local/share/org.korvelstrand.tarvex).\n";

// Builds the context once per process, on the context thread. Straight-line:
// every value but the assets and the server's policy source is a constant of
// the build. A failure inside (a built-in value that does not parse) is a
// fatal error.
webshell::app::Context build_context(AssetContainer assets, const server::Result& server);

}  // namespace tarvex::shell

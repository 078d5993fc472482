// The application's command-line options, read with GLib's option parser.
//
// Thread safety: main thread, before the application is built.
#pragma once

#include "platform/app/context.hpp"

namespace webshell::webview {

enum class CommandLine {
    Run,       // no option asks for anything but running
    Answered,  // an option was answered on standard output (--version)
};

// Reads the kept command line (platform/app/command_line.hpp). "--help"
// prints the usage and ends the process with status 0 (GLib's own);
// "--version" prints "<package name> <version>" on standard output; an
// unknown option or an argument prints one line naming it on standard error
// and ends the process with status 2.
CommandLine read_command_line(const app::Context& context);

}  // namespace webshell::webview

// The process's command line, kept by the program's entry for the
// application builder, which reads its options when it runs.
//
// Thread safety: `keep_command_line` is called once at start, before any
// other thread exists; `kept_command_line` may then be read from any thread.
#pragma once

#include <string>
#include <vector>

namespace webshell::app {

// Keeps a copy of the argument vector (the program's name first).
void keep_command_line(int argc, const char* const* argv);

// The kept arguments; empty when none were kept.
const std::vector<std::string>& kept_command_line();

}  // namespace webshell::app

// No page ever saves a file through the engine: every download the engine
// starts, from any window, frame or origin (a link with `download`, an
// attachment, a type the engine cannot show, a script-made link), is
// cancelled before a destination is chosen, so not a byte is written, and
// one line on standard error names its address. Applications save files
// through their save dialog and file-system module instead.
//
// Thread safety: main thread only.
#pragma once

#include "platform/webview/engine.hpp"

namespace webshell::webview {

// Connects the refusal to the engine's network session; `log_prefix` starts
// the log line ("<product name>: ").
void install_download_refusal(Engine& engine, std::string log_prefix);

// The log line for a refused download of `address`: the prefix, then the
// address, cut to a bounded length, with control characters replaced.
std::string download_refused_line(std::string_view log_prefix, std::string_view address);

}  // namespace webshell::webview

// No page ever saves a file through the engine: every download the engine
// starts, from any window, frame or origin (a link with `download`, an
// attachment, a type the engine cannot show, a script-made link), is
// cancelled before a destination is chosen, so not a byte is written, and
// one line on standard error names its address. Applications save files
// through their save dialog and file-system module instead.
//
// A response the engine would save rather than show is dropped by the
// window's response policy before it becomes a download; it is logged with
// the same line (`log_refused_download`).
//
// Thread safety: main thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview/core.hpp"
#include "platform/webview/engine.hpp"

namespace webshell::webview {

// Connects the refusal to the engine's network session; `log_prefix` starts
// the log line ("<product name>: ").
void install_download_refusal(Engine& engine, std::string log_prefix);

// The log line for a refused download of `address`: the prefix, then the
// address, cut to a bounded length, with control characters replaced.
std::string download_refused_line(std::string_view log_prefix, std::string_view address);

// Logs the refused download of `address` that a window's response policy
// dropped before the engine could start it (an attachment, a type it cannot
// show): the same line, with the application's product name as the prefix.
void log_refused_download(const app::detail::AppCore& core, std::string_view address) noexcept;

}  // namespace webshell::webview

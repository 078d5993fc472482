// Crash reports and the log function of the TARVEX shell.
//
// `log_error` is the one way the shell's own log messages reach standard
// error: "TARVEX: ", the message unchanged, one line break, written whole
// under the process's standard-error lock. `install` puts a fatal-error hook
// in front of the run-time library's hook slot; for every fatal error, on the
// failing thread, the hook logs a crash report, writes it to the report file
// when a report directory has been set, and then hands the fatal error on to
// the hook that was installed before.
//
// Thread safety: every function may be called from any thread. The hook takes
// no lock of its own; the report file is not locked, so when two threads fail
// at once either report may be left in it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/fatal.hpp"

namespace tarvex::crash {

// Takes the hook now in the slot (the default hook while nothing else was
// installed) and installs `fatal_error_hook` owning it. Call once per process:
// a second call chains a second hook and every fatal error is reported twice.
void install();

// Writes "TARVEX: ", `message` and one line break to standard error as one
// entry.
void log_error(std::string_view message);

// The message of a fatal error: its static or owned text, else "(no message)".
std::string panic_message(const webshell::rt::Payload& payload);

// The crash report: the header (with " at " and `location` when present), an
// empty line, the message and a line break.
std::string describe(std::string_view message, std::optional<std::string_view> location);

// `dir`/crash/last-crash.txt
std::filesystem::path report_path(const std::filesystem::path& dir);

// Creates the parent folders of `path`, then creates or truncates the file and
// writes `report` into it. The first failure stops and is returned as the
// operating system's error text.
[[nodiscard]] std::expected<void, std::string> write_report(const std::filesystem::path& path,
                                                            std::string_view report);

// Stores `report_path(dir)` as the report file's path unless one is already
// stored; a later call changes nothing. The folders are made by the first
// report written afterwards.
void set_report_dir(std::filesystem::path dir);

// The stored report file path, or nullptr while none is set. Never blocks.
const std::filesystem::path* stored_report_path();

// The hook that `install` installs, owning `previous`: logs the report, writes
// the report file when a path is stored (its failure is ignored), then calls
// `previous` with the same information.
webshell::rt::FatalHook fatal_error_hook(webshell::rt::FatalHook previous);

}  // namespace tarvex::crash

// The bodies of the shell's synchronous commands and the capability report.
//
// Every body takes what the command table decoded and returns its value or an
// English message; none keeps state. Queue commands work out the queue
// directory anew at every call.
//
// Thread safety: any thread; the store takes care of overlapping stores.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/native_store/records.hpp"
#include "src/shell/state.hpp"

namespace webshell::app {
class App;
}

namespace tarvex {

// The report of which native features this device offers.
struct NativeCapabilities {
    std::string_view platform;
    bool durable_queue = true;
    bool queue_get = true;
    bool queue_stats = true;
    bool file_picker = false;
    bool notifications = false;
    bool save_file = false;
    bool barcode_scanner = false;
    bool biometric = false;
    bool app_lock = false;

    static NativeCapabilities with(const shell::LoadedPlugins& plugins);
    // Compact JSON, keys in field order.
    std::string json() const;
};

namespace commands {

using native_store::QueueEntry;
using native_store::StoreStats;

// The application data directory joined with "offline-queue".
std::expected<std::filesystem::path, std::string> queue_dir(const webshell::app::App& app);

std::expected<void, std::string> queue_put(const webshell::app::App& app, std::string key,
                                           std::string kind, std::vector<std::uint8_t> payload);
std::expected<std::vector<QueueEntry>, std::string> queue_list(const webshell::app::App& app,
                                                               std::optional<std::string> kind);
std::expected<std::optional<QueueEntry>, std::string> queue_get(const webshell::app::App& app,
                                                                std::string_view key);
std::expected<void, std::string> queue_remove(const webshell::app::App& app, std::string_view key);
std::expected<StoreStats, std::string> queue_stats(const webshell::app::App& app);
std::expected<std::string, std::string> queue_location(const webshell::app::App& app);

std::expected<std::string, std::string> server_url(const webshell::app::App& app);

NativeCapabilities native_capabilities(const webshell::app::App& app);
NativeCapabilities capabilities_of(const webshell::app::App& app);

// Whether a probe result reports a viable web view.
bool probe_viable(std::string_view result);
// Prints the result and one line break on standard output and ends the
// process: status 0 when the result is viable, 1 otherwise.
[[noreturn]] void report_probe(std::string_view result);

}  // namespace commands
}  // namespace tarvex

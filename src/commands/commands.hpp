// The bodies of the shell's synchronous commands and the capability report.
//
// Every body takes what the command table decoded and the pieces of the
// application it reads (the data directory answer, the server record, the
// loaded-modules record), and returns its value or an English message; none
// keeps state. The command table asks for the data directory at every call,
// so the queue directory is worked out anew each time.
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

#include "src/commands/state.hpp"
#include "src/native_store/records.hpp"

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

    static NativeCapabilities with(const commands::LoadedPlugins& plugins);
    // Compact JSON, keys in field order.
    std::string json() const;
};

namespace commands {

using native_store::QueueEntry;
using native_store::StoreStats;

// The platform's answer, asked at the time of the call, for this
// application's data directory: the directory, or the platform's reason why
// there is none.
using DataDir = std::expected<std::filesystem::path, std::string>;

// The data directory joined with "offline-queue". Neither reads nor creates
// anything on disk.
[[nodiscard]] std::expected<std::filesystem::path, std::string> queue_dir(const DataDir& data_dir);

// The queue commands: the store's operation on the queue directory, its values
// and messages unchanged; a directory message instead when there is none.
[[nodiscard]] std::expected<void, std::string> queue_put(const DataDir& data_dir, std::string key,
                                                         std::string kind,
                                                         std::vector<std::uint8_t> payload);
[[nodiscard]] std::expected<std::vector<QueueEntry>, std::string> queue_list(
    const DataDir& data_dir, std::optional<std::string> kind);
[[nodiscard]] std::expected<std::optional<QueueEntry>, std::string> queue_get(
    const DataDir& data_dir, std::string_view key);
[[nodiscard]] std::expected<void, std::string> queue_remove(const DataDir& data_dir,
                                                            std::string_view key);
[[nodiscard]] std::expected<StoreStats, std::string> queue_stats(const DataDir& data_dir);
// The queue directory as text, with U+FFFD for bytes that are not UTF-8.
[[nodiscard]] std::expected<std::string, std::string> queue_location(const DataDir& data_dir);

// A copy of the record's address or refusal message.
[[nodiscard]] std::expected<std::string, std::string> server_url(const ServerUrl& server);

// The report for the managed loaded-modules record (null: not under
// management). A missing record or a poisoned lock reads as every module
// absent; the record's lock is held only to copy the flags.
NativeCapabilities native_capabilities(LoadedPluginsLock* plugins);

// Whether a probe result reports a viable web view.
bool probe_viable(std::string_view result);
// Prints the result and one line break on standard output and ends the
// process: status 0 when the result is viable, 1 otherwise.
[[noreturn]] void report_probe(std::string_view result);

}  // namespace commands
}  // namespace tarvex

/*
 * Builds the capability report and carries out the shell's synchronous commands. Fields fixed at
 * build time come from the variant macro, and module-dependent fields come from the loaded-modules
 * record, copied while its lock is held. Each queue command first derives the queue directory from
 * the data-directory answer and passes on its error. It then hands that directory and its
 * arguments to the native store. report_probe prints the probe result and ends the process with
 * the verdict as its exit status.
 */
#include "src/commands/commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/json/writer.hpp"
#include "platform/runtime/file_system.hpp"
#include "platform/text/utf8.hpp"
#include "src/native_store/store.hpp"

namespace tarvex {

namespace {

#if defined(TARVEX_VARIANT_PHONE)
// The phone build names its platform "ios" and reports no app lock, because its lock operations
// only point to the biometric module.
constexpr std::string_view kPlatform = "ios";
constexpr bool kFilePicker = false;
constexpr bool kAppLock = false;
#else
constexpr std::string_view kPlatform = "linux";
constexpr bool kFilePicker = false;
// Only the Linux build reports an app lock; neither build reports a file picker.
constexpr bool kAppLock = true;
#endif

}  // namespace

// with never sets durable_queue, queue_get or queue_stats, so they keep their defaults of true.
NativeCapabilities NativeCapabilities::with(const commands::LoadedPlugins& plugins) {
    NativeCapabilities caps;
    caps.platform = kPlatform;
    caps.file_picker = kFilePicker;
    caps.app_lock = kAppLock;
    caps.notifications = plugins.notification;
    // Saving a file needs both the dialog module and the file-system module.
    caps.save_file = plugins.dialog && plugins.fs;
    caps.barcode_scanner = plugins.barcode_scanner;
    caps.biometric = plugins.biometric;
    return caps;
}

std::string NativeCapabilities::json() const {
    std::string out;
    webshell::json::Writer w(out);
    w.begin_object()
        .key("platform")
        .string(platform)
        .key("durable_queue")
        .boolean(durable_queue)
        .key("queue_get")
        .boolean(queue_get)
        .key("queue_stats")
        .boolean(queue_stats)
        .key("file_picker")
        .boolean(file_picker)
        .key("notifications")
        .boolean(notifications)
        .key("save_file")
        .boolean(save_file)
        .key("barcode_scanner")
        .boolean(barcode_scanner)
        .key("biometric")
        .boolean(biometric)
        .key("app_lock")
        .boolean(app_lock)
        .end_object();
    return out;
}

namespace commands {

std::expected<std::filesystem::path, std::string> queue_dir(const DataDir& data_dir) {
    // The platform's reason is kept after a prefix saying there is no data directory.
    if (!data_dir)
        return std::unexpected("this platform has no application data directory: " +
                               data_dir.error());
    // For example, a data directory of /data/app gives /data/app/offline-queue.
    return *data_dir / "offline-queue";
}

std::expected<void, std::string> queue_put(const DataDir& data_dir, std::string key,
                                           std::string kind, std::vector<std::uint8_t> payload) {
    auto dir = queue_dir(data_dir);
    if (!dir) return std::unexpected(dir.error());
    // The entry takes ownership of the key, kind and payload moved into it.
    return native_store::put(*dir, QueueEntry{std::move(key), std::move(kind), std::move(payload)});
}

std::expected<std::vector<QueueEntry>, std::string> queue_list(const DataDir& data_dir,
                                                               std::optional<std::string> kind) {
    auto dir = queue_dir(data_dir);
    if (!dir) return std::unexpected(dir.error());
    // kind is passed as given, so an empty optional reaches the store unchanged.
    return native_store::list_kind(*dir, kind);
}

std::expected<std::optional<QueueEntry>, std::string> queue_get(const DataDir& data_dir,
                                                                std::string_view key) {
    auto dir = queue_dir(data_dir);
    if (!dir) return std::unexpected(dir.error());
    return native_store::get(*dir, key);
}

std::expected<void, std::string> queue_remove(const DataDir& data_dir, std::string_view key) {
    auto dir = queue_dir(data_dir);
    if (!dir) return std::unexpected(dir.error());
    return native_store::remove(*dir, key);
}

std::expected<StoreStats, std::string> queue_stats(const DataDir& data_dir) {
    auto dir = queue_dir(data_dir);
    if (!dir) return std::unexpected(dir.error());
    return native_store::stats(*dir);
}

std::expected<std::string, std::string> queue_location(const DataDir& data_dir) {
    auto dir = queue_dir(data_dir);
    if (!dir) return std::unexpected(dir.error());
    // The path's native bytes go through replace_invalid, so a directory name that is not UTF-8
    // still gives text rather than an error.
    return webshell::text::replace_invalid(dir->native());
}

std::expected<std::string, std::string> server_url(const ServerUrl& server) {
    return server.value;
}

NativeCapabilities native_capabilities(LoadedPluginsLock* plugins) {
    LoadedPlugins flags;  // all off: missing record or poisoned lock
    if (plugins) {
        auto guard = plugins->lock();
        // The flags are copied out so the guard can release the lock at the end of this block,
        // before the report is built.
        if (!guard.poisoned()) flags = *guard;
    }
    return NativeCapabilities::with(flags);
}

bool probe_viable(std::string_view result) {
    // Only these two spellings count, with one space or none after the colon; a tab, two spaces or
    // other spacing reads as not viable.
    return result.find(R"("__verdict": "VIABLE")") != std::string_view::npos ||
           result.find(R"("__verdict":"VIABLE")") != std::string_view::npos;
}

void report_probe(std::string_view result) {
    // The exit status is fixed from the result text before anything is written.
    const int status = probe_viable(result) ? 0 : 1;
    // Whatever stdio holds goes out first, then the result in one write.
    std::fflush(nullptr);
    // The line break is appended to a copy so the result and its newline form a single buffer.
    std::string line(result);
    line.push_back('\n');
    (void)webshell::rt::write_all(STDOUT_FILENO, line);
    // _exit: the window and other threads are still running, and exit()'s
    // destructors and handlers would race with them.
    ::_exit(status);
}

}  // namespace commands
}  // namespace tarvex

#include "src/crash/crash.hpp"

#include <fcntl.h>

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"

namespace tarvex::crash {

namespace rt = webshell::rt;

namespace {

constexpr std::string_view kHeader = "a fatal error occurred in the TARVEX native library";

// The set-once report file path. Filled by the one `set_report_dir` call that
// wins the exchange and kept for the life of the process.
std::atomic<const std::filesystem::path*> g_report_path{nullptr};

}  // namespace

void log_error(std::string_view message) {
    std::string entry;
    entry.reserve(message.size() + 9);
    entry += "TARVEX: ";
    entry += message;
    entry += '\n';
    rt::write_stderr(entry);
}

std::string panic_message(const rt::Payload& payload) {
    if (auto* s = payload.as_static_text()) return std::string(*s);
    if (auto* s = payload.as_owned_text()) return *s;
    return "(no message)";
}

std::string describe(std::string_view message, std::optional<std::string_view> location) {
    std::string report(kHeader);
    if (location) {
        report += " at ";
        report += *location;
    }
    report += "\n\n";
    report += message;
    report += '\n';
    return report;
}

std::filesystem::path report_path(const std::filesystem::path& dir) {
    return dir / "crash" / "last-crash.txt";
}

std::expected<void, std::string> write_report(const std::filesystem::path& path,
                                              std::string_view report) {
    // The folders first: without them there is nothing to open.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(rt::os_error_text(ec.value()));
    }
    auto file = rt::open_file(path.native(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file) return std::unexpected(file.error().text());
    auto written = rt::write_all(*file, report);
    // A close error can be the first sign that the data did not reach the file.
    auto closed = file->close();
    if (!written) return std::unexpected(written.error().text());
    if (!closed) return std::unexpected(closed.error().text());
    return {};
}

void set_report_dir(std::filesystem::path dir) {
    if (g_report_path.load(std::memory_order_acquire) != nullptr) return;
    auto candidate = std::make_unique<const std::filesystem::path>(report_path(dir));
    const std::filesystem::path* expected = nullptr;
    if (g_report_path.compare_exchange_strong(expected, candidate.get(),
                                              std::memory_order_acq_rel)) {
        candidate.release();  // owned by the cell for the life of the process
    }
}

const std::filesystem::path* stored_report_path() {
    return g_report_path.load(std::memory_order_acquire);
}

rt::FatalHook fatal_error_hook(rt::FatalHook previous) {
    return [previous = std::move(previous)](const rt::FatalInfo& info) {
        std::string message = panic_message(info.payload);
        std::optional<std::string> location;
        if (info.location) location = info.location->text();
        std::string report = describe(message, location);
        // The log entry comes first, so the module's report stands first on
        // standard error even when the file cannot be written.
        log_error(report);
        if (const auto* path = stored_report_path()) {
            // A file that cannot be written is left at that: the report is on
            // standard error already, and a fatal error is no time for retries.
            (void)write_report(*path, report);
        }
        if (previous) previous(info);
    };
}

void install() {
    rt::set_hook(fatal_error_hook(rt::take_hook()));
}

}  // namespace tarvex::crash

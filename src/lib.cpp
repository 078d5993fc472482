#include "src/lib.hpp"

#include <new>
#include <string>
#include <string_view>

#include "platform/log/route.hpp"
#include "src/shell/startup.hpp"

namespace tarvex {

namespace rt = webshell::rt;

void report_escape(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const rt::FatalError&) {
        // Reported by the hook when it was raised.
    } catch (const std::exception& e) {
        std::string_view text = e.what();
        try {
            rt::report(rt::Payload::owned_text(std::string(text)), std::nullopt);
        } catch (const std::bad_alloc&) {
            // No memory for a copy: the exception's own text outlives the report.
            rt::report(rt::Payload::static_text(text), std::nullopt);
        }
    } catch (...) {
        rt::report(rt::Payload::static_text("an unknown exception"), std::nullopt);
    }
}

void run() {
    shell::run();
}

void _start_app() {
    // When no system log can be reached the streams keep their destinations
    // and the shell runs on as before: start-up gives no result, and a line
    // about it would stand on standard error at every start on such a system.
    (void)webshell::log::route_std_streams_to_system_log();
    stop_unwind(run);
}

}  // namespace tarvex

extern "C" void start_app() {
    try {
        tarvex::_start_app();
    } catch (...) {
        std::abort();
    }
}

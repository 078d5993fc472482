#include "src/lib.hpp"

#include "platform/log/route.hpp"
#include "src/shell/startup.hpp"

namespace tarvex {

void run() {
    shell::run();
}

void _start_app() {
    webshell::log::route_std_streams_to_system_log();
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

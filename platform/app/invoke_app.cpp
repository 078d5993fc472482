// Delivery with a running application's handler and modules; apart from
// invoke.cpp so that code using calls without an application links without
// the backend.
#include "platform/app/invoke.hpp"

namespace webshell::app {

void deliver(const App& app, Invoke call) {
    deliver(std::move(call), app.command_handler(),
            [&app](std::string_view id) { return app.module(id); });
}

}  // namespace webshell::app

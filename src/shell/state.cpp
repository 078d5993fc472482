/*
 * Reads the server address, or why it was refused, from managed state.
 */
#include "src/shell/state.hpp"

#include "platform/app/app.hpp"

namespace tarvex::shell {

std::expected<std::string, std::string> server_url_of(const webshell::app::App& app) {
    return app.state<ServerUrl>().value;
}

}  // namespace tarvex::shell

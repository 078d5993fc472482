// The probe run outside the product: the shell's own start-up (command table,
// server address, built-in context) whose setup step installs the modules
// and opens a window labelled "probe" on the capability probe page. The page
// ends the process through report_probe with its verdict as exit status.
#include <cstdio>

#include "platform/app/app.hpp"
#include "platform/app/window.hpp"
#include "src/commands/state.hpp"
#include "src/crash/crash.hpp"
#include "src/server/server.hpp"
#include "src/shell/startup.hpp"

int main() {
    using namespace tarvex;
    crash::install();
    server::Result server = server::current();
    webshell::app::Builder builder;
    shell::wire(builder);
    builder.manage(commands::ServerUrl{server
                                           ? std::expected<std::string, std::string>(server->href())
                                           : std::unexpected(server.error())});
    builder.setup([](webshell::app::App& app) -> std::expected<void, std::string> {
        shell::install_plugins(app);
        auto window =
            webshell::app::WindowBuilder(app, "probe", webshell::app::WebviewUrl::app("probe.html"))
                .build();
        if (!window) return std::unexpected(window.error());
        return {};
    });
    auto ran = std::move(builder).run(shell::run_inner(shell::AssetContainer::built_in(), server));
    // Reaching this line means the page never reported.
    std::fprintf(stderr, "the probe window closed without a verdict%s%s\n", ran ? "" : ": ",
                 ran ? "" : ran.error().c_str());
    return 2;
}

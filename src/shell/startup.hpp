// Start-up of the TARVEX shell: from the process entry to the running event
// loop, and the setup step the event loop calls once it is ready.
//
// Thread safety: `run` and `setup_step` run on the main thread; `run_inner`
// builds the application context on a thread of its own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app/app.hpp"
#include "src/server/server.hpp"
#include "src/shell/assets.hpp"
#include "src/shell/hosted.hpp"

namespace webshell::app {
class Module;
}

namespace tarvex::shell {

// The start-up sequence; returns when the last window has closed.
void run();

// Builds the application context from the asset container, with the built-in
// pages' policy for `server`, on a thread with an 8 MiB stack. A failure there
// ends the process with status 101.
webshell::app::Context run_inner(AssetContainer assets, const server::Result& server);

// The setup step: modules, the hosted-app capability, window `main`.
[[nodiscard]] std::expected<void, std::string> setup_step(webshell::app::App& app,
                                                          const server::Result& server);

// One device-feature module: its identifier and initialiser.
struct PluginSlot {
    std::string_view id;
    std::unique_ptr<webshell::app::Module> (*init)();
};

// Adds the five modules in start order and records which started.
void install_plugins(webshell::app::App& app);
// The same with the given modules (in start order, five of them).
void install_plugins(webshell::app::App& app, const PluginSlot (&slots)[5]);

// The flag of one module: true when it started; a failure is logged.
[[nodiscard]] bool started(std::string_view id, const std::expected<void, std::string>& outcome);

// Puts the default `LoadedPlugins` under management and installs the command
// table as the command handler.
webshell::app::Builder& wire(webshell::app::Builder& builder);

}  // namespace tarvex::shell

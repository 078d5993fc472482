/*
 * Runs the setup step that the event loop calls once it is ready. It first starts five
 * device-feature modules, and records which of them started in the managed LoadedPlugins state.
 * When the server address was accepted, it then adds the hosted-app capability. Last, it builds
 * window "main" on the launcher page, with the navigation policy for that address. A module
 * failure or a refused capability is only logged; only a failure to build the window becomes the
 * step's error.
 */
#include "platform/app/module.hpp"
#include "platform/app/window.hpp"
#include "platform/modules/barcode_scanner/barcode_scanner.hpp"
#include "platform/modules/biometric/biometric.hpp"
#include "platform/modules/dialog/dialog.hpp"
#include "platform/modules/fs/fs.hpp"
#include "platform/modules/notification/notification.hpp"
#include "src/commands/state.hpp"
#include "src/crash/crash.hpp"
#include "src/shell/hosted.hpp"
#include "src/shell/navigation.hpp"
#include "src/shell/startup.hpp"

namespace tarvex::shell {

namespace {

// The order matters: install_plugins writes the flag of slot i into the i-th field of
// LoadedPlugins, so notification, dialog, fs, barcode-scanner and biometric must stay in this
// order.
constexpr PluginSlot kPlugins[5] = {
    {"notification", &webshell::modules::notification::init},
    {"dialog", &webshell::modules::dialog::init},
    {"fs", &webshell::modules::fs::init},
    {"barcode-scanner", &webshell::modules::barcode_scanner::init},
    {"biometric", &webshell::modules::biometric::init},
};

// On the phone the engine names the frame of every navigation, and the
// policy sees those of frames inside the page too; on the desktop it sees
// the main frame's only.
#if defined(TARVEX_VARIANT_PHONE)
constexpr auto kNavigationFrames = webshell::app::NavigationFrames::EveryFrame;
#else
constexpr auto kNavigationFrames = webshell::app::NavigationFrames::MainFrame;
#endif

}  // namespace

// A failure gives one log line, such as "the fs plugin did not start and is turned off: <error>".
bool started(std::string_view id, const std::expected<void, std::string>& outcome) {
    if (outcome) return true;
    std::string message = "the ";
    message += id;
    message += " plugin did not start and is turned off: ";
    message += outcome.error();
    crash::log_error(message);
    return false;
}

void install_plugins(webshell::app::App& app) {
    install_plugins(app, kPlugins);
}

void install_plugins(webshell::app::App& app, const PluginSlot (&slots)[5]) {
    // No flag is read before the loop has set it, because the loop fills all five.
    bool flags[5];
    // Every module is attempted, whatever became of the ones before it.
    for (std::size_t i = 0; i < 5; ++i) {
        flags[i] = started(slots[i].id, app.add_module(slots[i].init()));
    }
    // If the state is not managed, or its lock is poisoned, the flags are dropped and the modules
    // stay added.
    auto* record = app.try_state<commands::LoadedPluginsLock>();
    if (!record) return;
    auto guard = record->lock();
    if (guard.poisoned()) return;
    *guard = commands::LoadedPlugins{flags[0], flags[1], flags[2], flags[3], flags[4]};
}

std::expected<void, std::string> setup_step(webshell::app::App& app, const server::Result& server) {
    install_plugins(app);
    if (server) {
        // This runs only for an accepted server. A refusal is logged and setup goes on, so the
        // window is still built, without the hosted-app grants.
        auto added = app.add_capability(hosted_capability(*server));
        if (!added) crash::log_error("the hosted-app capability was refused: " + added.error());
    }
    std::optional<webshell::url::Url> address;
    // With no accepted server the address stays empty, and the policy then lets through only the
    // launcher and the blank page.
    if (server) address = *server;
    auto window =
        webshell::app::WindowBuilder(app, "main", webshell::app::WebviewUrl::app("index.html"))
            .on_navigation(check_navigation(std::move(address)))
            .navigation_frames(kNavigationFrames)
            .build();
    // Only this failure ends setup with an error; the event loop receives the window's error text.
    if (!window) return std::unexpected(window.error());
    return {};
}

}  // namespace tarvex::shell

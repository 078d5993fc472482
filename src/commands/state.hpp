// The records the shell keeps under the platform's managed state, as the
// command bodies read them.
//
// Thread safety: `ServerUrl` is written once before the event loop starts and
// only read afterwards. `LoadedPlugins` sits behind a `PoisonMutex`: written
// once by the setup step, read by `native_capabilities`.
#pragma once

#include <expected>
#include <string>

#include "platform/runtime/poison_mutex.hpp"

namespace tarvex::commands {

// The accepted server address in its serialised form, or why the configured
// address was refused.
struct ServerUrl {
    std::expected<std::string, std::string> value;
};

// Which device-feature modules started, in start order.
struct LoadedPlugins {
    bool notification = false;
    bool dialog = false;
    bool fs = false;
    bool barcode_scanner = false;
    bool biometric = false;
};

using LoadedPluginsLock = webshell::rt::PoisonMutex<LoadedPlugins>;

}  // namespace tarvex::commands

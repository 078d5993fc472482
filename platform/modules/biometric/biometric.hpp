// The biometric module (identifier "biometric"): asking the device owner to
// confirm who they are with a fingerprint or face prompt of the system.
//
// The Linux desktop build has no biometric prompt of this kind, so the module
// never starts there: adding it fails with a reason saying so, and none of its
// commands is answered. Its manifest (manifest.hpp) is complete all the same,
// so that capabilities naming its permissions still resolve.
#pragma once

#include <memory>

#include "platform/app/module.hpp"

namespace webshell::modules::biometric {

// A new module, to be added with `App::add_module`.
[[nodiscard]] std::unique_ptr<app::Module> init();

}  // namespace webshell::modules::biometric

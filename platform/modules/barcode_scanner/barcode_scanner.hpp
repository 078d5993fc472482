// The barcode scanner module (identifier "barcode-scanner"): scanning codes
// with the device's camera.
//
// The Linux desktop build has no camera scanning of this kind, so the module
// never starts there: adding it fails with a reason saying so, and none of its
// commands is answered. Its manifest (manifest.hpp) is complete all the same,
// so that capabilities naming its permissions still resolve.
#pragma once

#include <memory>

#include "platform/app/module.hpp"

namespace webshell::modules::barcode_scanner {

// A new module, to be added with `App::add_module`.
[[nodiscard]] std::unique_ptr<app::Module> init();

}  // namespace webshell::modules::barcode_scanner

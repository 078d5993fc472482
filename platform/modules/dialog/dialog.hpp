// The dialog module (identifier "dialog"): the system's save dialog.
//
// Command (page script calls it as "module:dialog/save"):
//   save  {title?, default_path?}  -> the chosen path (a string), or null
// The dialog is modal to the calling window. `default_path` proposes a file
// name ("report.csv") or a full path whose folder the dialog opens and whose
// name it proposes. When the user cancels, the answer is null. When the user
// picks a file and the file-system module is in service, exactly that one
// file is added to the file-system module's run-time scope (see fs.hpp)
// before the answer goes out, so that the page may write it; an addition
// that fails is the command's error.
//
// Thread safety: commands may arrive on any thread; the dialog runs on the
// main thread.
#pragma once

#include <memory>

#include "platform/app/module.hpp"

namespace webshell::modules::dialog {

// A new module, to be added with `App::add_module`.
[[nodiscard]] std::unique_ptr<app::Module> init();

}  // namespace webshell::modules::dialog

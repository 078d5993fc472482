// The text of a task's failure, as a page or a record shows it.
//
// Thread safety: any thread.
#pragma once

#include <string>

#include "platform/runtime/tasks.hpp"

namespace webshell::app {

// One line naming the task and what happened, for example
//   job of task app_lock_status was cancelled by the task runtime
//   job of task app_lock_status failed with a fatal error: "no reader"
// The message is quoted and escaped as a JSON string, so it stays on one
// line whatever it holds.
std::string describe(const rt::JobFailure& failure);

}  // namespace webshell::app

// The process's task runtime, shared by every facility that hands work to it
// (task-mode commands among them). Started on first use; shut down and
// joined when the process exits normally.
//
// Thread safety: any thread may call it, also concurrently on first use.
#pragma once

#include "platform/runtime/tasks.hpp"

namespace webshell::rt {

Runtime& shared_runtime();

}  // namespace webshell::rt

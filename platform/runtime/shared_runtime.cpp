#include "platform/runtime/shared_runtime.hpp"

namespace webshell::rt {

Runtime& shared_runtime() {
    static Runtime runtime(RuntimeOptions{.workers = 2, .max_blocking = 16, .name = "tasks"});
    return runtime;
}

}  // namespace webshell::rt

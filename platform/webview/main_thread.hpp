// The main thread: the one that runs the applications' event loop, and the
// only one on which their windows, web views and other toolkit objects are
// touched. It is the thread that built the running application's engine.
//
// The header is free of GTK, so that code which only needs to reach the main
// thread (a command that resolves its calling window there) includes no
// toolkit header.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <functional>
#include <source_location>

#include "platform/runtime/thread_annotations.hpp"

namespace webshell::webview {

// Runs `work` on the main thread: at once when called there, else queued on
// the default main context, to run when the main loop next runs it (never on
// the calling thread, also when no loop runs at the moment). `work` must not
// throw: an exception escaping it ends the process.
void run_on_main(std::function<void()> work);

// True on the thread that runs the applications' event loop.
bool on_main_thread();

// The main thread as a capability of the lock analysis: state that only the
// main thread may touch is `GUARDED_BY(main_thread)`, and code that touches
// it is `REQUIRES(main_thread)` or asserts it with `require_main_thread`, so
// the analysis rejects an access from code that runs on a worker.
class CAPABILITY("main thread") MainThread {};
extern MainThread main_thread;

// A fatal error unless called on the main thread. Main-thread-only code calls
// it first, so that a call from another thread fails at once, naming `what`
// and the calling thread, instead of racing with the main thread.
void require_main_thread(const char* what,
                         std::source_location loc = std::source_location::current())
    ASSERT_CAPABILITY(main_thread);

}  // namespace webshell::webview

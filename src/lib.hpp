// The entry of the TARVEX shell: the C-callable start function and the guard
// that keeps a fatal error from unwinding out of the native library.
#pragma once

#include <cstdlib>
#include <exception>
#include <type_traits>

#include "platform/runtime/fatal.hpp"

extern "C" void start_app();

namespace tarvex {

// The guard's line: the same for every fatal error (the crash report written
// before it carries the details).
inline constexpr const char* kGuardLine =
    "a fatal error tried to unwind out of the TARVEX native library; aborting\n";

// What the guard reports of an exception that escaped the shell: nothing for
// a fatal error (the hook reported it when it was raised); for any other
// exception a crash report through the installed fatal-error hook, with the
// exception's what() text, or "an unknown exception".
void report_escape(std::exception_ptr error) noexcept;

// Runs `body`; when an exception escapes it, sees that it is reported, writes
// the guard line on standard error and aborts the process.
template <class F>
auto stop_unwind(F&& body) -> std::invoke_result_t<F&> {
    try {
        return body();
    } catch (...) {
        report_escape(std::current_exception());
        webshell::rt::write_stderr(kGuardLine);
        std::abort();
    }
}

// Routes the output streams into the system log, then runs the shell under
// the guard.
void _start_app();
// The shell's run function.
void run();

}  // namespace tarvex

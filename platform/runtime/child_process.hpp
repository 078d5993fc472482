// Running a helper program and collecting what it prints, with a time limit.
//
// The program is started by its absolute path with the given arguments: no
// PATH search and no shell, so no argument is ever interpreted. Standard
// input and standard error are /dev/null, standard output is captured. The
// child runs in a process group of its own with LC_ALL=C (stable, untranslated
// output) and no descriptor of ours but those three. When the time limit
// passes, or the cancel descriptor becomes readable, the whole group is killed
// and the child reaped; the call never returns with the child still running
// unreaped.
//
// Thread safety: any thread may run children, several at once. The call
// blocks until the child has ended: run it on a blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace webshell::rt {

struct ChildOptions {
    std::chrono::milliseconds time_limit{10000};
    int cancel_fd = -1;                    // readable: stop the child; -1: none
    std::size_t max_output = 1024 * 1024;  // output beyond this is read and dropped
};

struct ChildRun {
    enum class End { Exited, Signalled, TimedOut, Cancelled };
    End end = End::Exited;
    int code = 0;        // the exit status, or the signal that ended it
    std::string output;  // standard output, at most max_output bytes
};

struct ChildError {
    int error;            // errno; ENOENT: no such program
    std::string message;  // "cannot run PATH: " and the system's text
};

[[nodiscard]] std::expected<ChildRun, ChildError> run_child(const std::string& path,
                                                            const std::vector<std::string>& argv,
                                                            const ChildOptions& options);

}  // namespace webshell::rt

#include "platform/runtime/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"

extern char** environ;

namespace webshell::rt {

namespace {

using Clock = std::chrono::steady_clock;

// The environment of the child: ours, with LC_ALL=C.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

ChildError error_for(const std::string& path, int err) {
    return ChildError{err, "cannot run " + path + ": " + os_error_text(err)};
}

// Waits for `pid`.
int reap(pid_t pid) {
    int status = 0;
    (void)retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    return status;
}

void kill_group(pid_t pid) {
    // The child leads its own group; anything it started goes too. It is not
    // reaped yet, so its id cannot have been reused.
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Reads what is there without blocking; false at end of file or on error.
bool read_available(int fd, std::string& out, std::size_t max) {
    char buf[4096];
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n > 0) {
            std::size_t keep =
                std::min<std::size_t>(static_cast<std::size_t>(n), max - std::min(max, out.size()));
            out.append(buf, keep);
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

std::expected<ChildRun, ChildError> run_child(const std::string& path,
                                              const std::vector<std::string>& argv,
                                              const ChildOptions& options) {
    if (path.empty() || path.front() != '/') return std::unexpected(error_for(path, ENOENT));

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(error_for(path, errno));
    Fd out_read(fds[0]);
    Fd out_write(fds[1]);
    ::fcntl(out_read.get(), F_SETFL, ::fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment();
    std::vector<char*> argp = pointers(args);
    std::vector<char*> envp = pointers(env);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, path.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return std::unexpected(error_for(path, spawned));
    (void)out_write.close();  // the child holds the only write end now

    ChildRun run;
    const auto deadline = Clock::now() + options.time_limit;
    bool open = true;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // Whatever is left in the pipe; something the child left behind
            // may keep it open, so do not wait for its end.
            if (open) read_available(out_read.get(), run.output, options.max_output);
            if (WIFEXITED(status)) {
                run.end = ChildRun::End::Exited;
                run.code = WEXITSTATUS(status);
            } else {
                run.end = ChildRun::End::Signalled;
                run.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            return run;
        }

        const auto now = Clock::now();
        if (now >= deadline) {
            kill_group(pid);
            reap(pid);
            run.end = ChildRun::End::TimedOut;
            return run;
        }
        // While the pipe is open its end usually comes with the child's exit;
        // after that, look for the exit in short steps.
        auto step = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        step = std::min(step, std::chrono::milliseconds(open ? 200 : 10));

        pollfd pfd[2] = {{open ? out_read.get() : -1, POLLIN, 0}, {options.cancel_fd, POLLIN, 0}};
        int ready = ::poll(pfd, 2, static_cast<int>(step.count()));
        // Not repeated on EINTR: the loop looks at the exit and the deadline first.
        if (ready < 0 && errno != EINTR) {
            kill_group(pid);
            reap(pid);
            return std::unexpected(error_for(path, errno));
        }
        if (ready <= 0) continue;
        if (options.cancel_fd >= 0 && (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            kill_group(pid);
            reap(pid);
            run.end = ChildRun::End::Cancelled;
            return run;
        }
        if (open && (pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            open = read_available(out_read.get(), run.output, options.max_output);
        }
    }
}

}  // namespace webshell::rt

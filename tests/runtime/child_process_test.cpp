/*
 * Tests run_child, which starts a program named by absolute path with an argument list used as
 * given, collects its standard output and reports how the run ended (exit, signal, time limit or
 * cancel) together with a code. Each test starts a real process, mostly through the sh helper, and
 * sets ChildOptions fields such as time_limit, cancel_fd and max_output to reach one way of
 * ending. process_gone reads /proc to check that a process started by the child did not outlive
 * the run.
 */
#include "platform/runtime/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace webshell::rt {
namespace {

using namespace std::chrono_literals;
using End = ChildRun::End;

// The program path and the argument vector are separate, so argv[0] is passed as "sh" while
// /bin/sh is what runs.
[[nodiscard]] std::expected<ChildRun, ChildError> sh(const std::string& script,
                                                     ChildOptions options = {}) {
    return run_child("/bin/sh", {"sh", "-c", script}, options);
}

TEST(ChildProcess, CapturesStandardOutputOnlyAndTheExitStatus) {
    auto run = sh("echo out; echo err >&2; exit 3");
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->end, End::Exited);
    EXPECT_EQ(run->code, 3);
    EXPECT_EQ(run->output, "out\n");
}

TEST(ChildProcess, ArgumentsReachTheProgramUninterpreted) {
    // Command substitution, backquotes, a pipe, a redirection, a glob and quotes: any shell
    // interpretation would change the printed text.
    const std::string tricky = "$(echo no) `echo no`; echo no | cat > /dev/null * \"'";
    auto run = run_child("/usr/bin/printf", {"printf", "%s|%s", tricky, "-n"}, {});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, tricky + "|-n");
}

TEST(ChildProcess, RunsWithTheCLocaleAndNoInheritedDescriptors) {
    int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(fd, 0);
    // F_DUPFD picks the lowest free number of at least 57, so the child can test for that exact
    // descriptor; the expected output "C\nstdin\n" means LC_ALL is C, the high descriptor is
    // absent and descriptor 0 is open.
    int high = ::fcntl(fd, F_DUPFD, 57);
    ::close(fd);
    auto run = sh("echo \"$LC_ALL\"; [ -e /proc/self/fd/" + std::to_string(high) +
                  " ] && echo leaked; [ -e /proc/self/fd/0 ] && echo stdin");
    ::close(high);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output, "C\nstdin\n");
}

TEST(ChildProcess, AProgramThatIsMissingOrNotAbsoluteIsNotRun) {
    auto missing = run_child("/nonexistent/tool", {"tool"}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error, ENOENT);
    EXPECT_EQ(missing.error().message,
              "cannot run /nonexistent/tool: No such file or directory (os error 2)");
    // "sh" is found on PATH by a shell, yet run_child fails with ENOENT for it.
    auto relative = run_child("sh", {"sh", "-c", "true"}, {});  // never a PATH search
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().error, ENOENT);
}

// Polls /proc/<pid>/stat every 10 ms for up to 10 s. The state letter follows the last ')' because
// the command name in parentheses can itself hold spaces or ')'; for "812 (sleep) Z ..." the
// character at close + 2 is 'Z'.
bool process_gone(pid_t pid) {
    // Gone, or a zombie waiting for whoever adopted it.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) return true;
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(ChildProcess, TheTimeLimitKillsTheChildAndWhatItStarted) {
    const auto start = std::chrono::steady_clock::now();
    // The shell prints the pid of a 300 s background sleep and waits on it. The 300 ms limit ends
    // the run as TimedOut, the elapsed-time check shows run_child did not wait for the sleep, and
    // the printed pid lets the test check that the sleep is gone.
    auto run = sh("sleep 300 & echo $!; wait", {.time_limit = 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->end, End::TimedOut);
    const pid_t grandchild = std::stoi(run->output);
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(ChildProcess, TheCancelDescriptorStopsTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // One byte is written to the pipe after 100 ms. With the read end as cancel_fd, the run ends
    // as Cancelled long before its 20 s limit.
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        (void)!::write(fds[1], "x", 1);
    });
    auto run = sh("exec sleep 300", {.time_limit = 20s, .cancel_fd = fds[0]});
    canceller.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->end, End::Cancelled);
}

TEST(ChildProcess, AChildKilledBySignalAndOutputBeyondTheCap) {
    // $$ is the shell itself. The run ends as Signalled with the signal number in code, and output
    // written before the signal is kept.
    auto killed = sh("echo before; kill -TERM $$");
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->end, End::Signalled);
    EXPECT_EQ(killed->code, SIGTERM);
    EXPECT_EQ(killed->output, "before\n");

    // The child writes 3,000,000 bytes against a cap of 1000. Only the first 1000 bytes are kept,
    // and the child still exits normally with status 0.
    auto big = sh("head -c 3000000 /dev/zero", {.max_output = 1000});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->end, End::Exited);
    EXPECT_EQ(big->code, 0);
    EXPECT_EQ(big->output, std::string(1000, '\0'));
}

TEST(ChildProcess, AChildThatLeavesItsOutputOpenStillEnds) {
    // The background process keeps the pipe open after the child exits.
    auto run = sh("echo done; sleep 3 & exit 0", {.time_limit = 20s});
    ASSERT_TRUE(run);
    // The run ends as Exited with the shell's output even though the background sleep still holds
    // the pipe open.
    EXPECT_EQ(run->end, End::Exited);
    EXPECT_EQ(run->output, "done\n");
}

}  // namespace
}  // namespace webshell::rt

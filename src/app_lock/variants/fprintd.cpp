/*
 * Runs fprintd's command-line tools for the effective user and turns their runs into the lock's
 * status or a verification verdict. status runs fprintd-list under a time limit and reads its
 * output for an enrolled finger. authenticate first checks that fprintd-verify can run. It then
 * opens the prompt and runs the tool with a cancel pipe that the prompt's cancel callback signals.
 * Leaving a scope closes the prompt once the run ends. The pipe is held by shared pointer, so a
 * cancel arriving late still writes to a live pipe.
 */
#include "src/app_lock/variants/fprintd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/runtime/child_process.hpp"
#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"
#include "platform/text/utf8.hpp"
#include "src/app_lock/decoders.hpp"

#ifndef TARVEX_FPRINTD_DIR
#error "TARVEX_FPRINTD_DIR names the directory of fprintd's tools"
#endif

namespace tarvex::app_lock::fprintd {

namespace {

using webshell::rt::ChildRun;

// Rounds up to whole seconds: 1500 ms gives "2 seconds", and 1000 ms gives "1 second".
std::string seconds(std::chrono::milliseconds limit) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(limit).count();
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

// The user the tools are asked about, or the message why there is none.
[[nodiscard]] std::expected<std::string, std::string> current_user() {
    // sysconf gives -1 when there is no fixed size, so 16384 bytes is the starting size, and it is
    // doubled on each ERANGE.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    int err;
    while ((err = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    if (err != 0) {
        return std::unexpected("The current user could not be determined: " +
                               webshell::rt::os_error_text(err));
    }
    // getpwuid_r returns 0 with a null result when the uid has no entry, so that case ends here.
    if (!found || !found->pw_name || found->pw_name[0] == '\0') {
        return std::unexpected(std::string("The current user could not be determined."));
    }
    std::string name = found->pw_name;
    // The tools would read a leading "-" as an option.
    if (name.front() == '-') {
        return std::unexpected("The user name \"" + name +
                               "\" cannot be passed to the fingerprint service.");
    }
    return name;
}

// A pipe whose read end becomes readable when the prompt is cancelled. Shared
// with the prompt, which may report a cancel after the check has ended.
struct CancelPipe {
    webshell::rt::Fd read_end;
    webshell::rt::Fd write_end;
    CancelPipe() {
        int fds[2];
        // Both ends are close-on-exec so a run tool does not inherit them. They are non-blocking
        // so signal cannot stall the cancelling thread. If pipe2 fails, both ends stay empty,
        // which authenticate checks.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end = webshell::rt::Fd(fds[0]);
            write_end = webshell::rt::Fd(fds[1]);
        }
    }
    void signal() const {
        // A pipe too full to take the byte already holds a cancel.
        (void)webshell::rt::write_all(write_end.get(), std::string_view("\1", 1));
    }
};

// Closes the prompt when the check ends, whichever way.
struct PromptCloser {
    std::function<void()> close;
    // Runs on scope exit, so the prompt is closed even when run_child returns an error. An empty
    // close function is skipped.
    ~PromptCloser() {
        if (close) close();
    }
};

}  // namespace

Tools default_tools() {
    return Tools{.dir = TARVEX_FPRINTD_DIR};
}

AppLockStatus status(const Tools& tools) {
    auto user = current_user();
    if (!user) return AppLockStatus::unavailable(user.error());

    const std::string path = tools.dir + "/fprintd-list";
    auto run = webshell::rt::run_child(path, {path, *user}, {.time_limit = tools.list_limit});
    if (!run) {
        // ENOENT means the tool file is missing; other start errors keep the runtime's own
        // message.
        if (run.error().error == ENOENT) {
            return AppLockStatus::unavailable(
                "The fingerprint service is not installed (no fprintd-list in " + tools.dir + ").");
        }
        return AppLockStatus::unavailable(
            "The fingerprint service could not be asked: " + run.error().message + ".");
    }
    // A timed-out run is judged before its output, so partial output never makes the lock
    // available.
    if (run->end == ChildRun::End::TimedOut) {
        return AppLockStatus::unavailable("The fingerprint service did not answer within " +
                                          seconds(tools.list_limit) + ".");
    }
    // A listed finger makes the lock available whatever the exit, even a non-zero code or a
    // signal.
    if (fprintd_has_enrolled_finger(webshell::text::replace_invalid(run->output))) {
        return AppLockStatus::available("fprintd");
    }
    // A clean exit with no finger listed means the service answered but nothing is enrolled; any
    // other end is read as no reader or no service.
    if (run->end == ChildRun::End::Exited && run->code == 0) {
        return AppLockStatus::unavailable("No fingerprint is enrolled for " + *user +
                                          ". Enrol one with fprintd-enroll.");
    }
    return AppLockStatus::unavailable(
        "No fingerprint reader is available, or the fingerprint service is not running.");
}

OpenPrompt dialog_prompt(const webshell::webview::PromptParent& parent) {
    // The returned function captures parent by reference, which is why parent must outlive the
    // verification. The dialog sits in a shared pointer so the copyable close function can hold
    // it.
    return [&parent](std::string text, std::function<void()> cancel) -> std::function<void()> {
        auto dialog = std::make_shared<webshell::webview::PromptDialog>(
            webshell::webview::PromptDialog::open(parent, std::move(text), std::move(cancel)));
        return [dialog] { dialog->close(); };
    };
}

std::expected<bool, std::string> authenticate(const Tools& tools, std::string_view prompt_text,
                                              const OpenPrompt& open_prompt) {
    auto user = current_user();
    if (!user) return std::unexpected(user.error());

    const std::string path = tools.dir + "/fprintd-verify";
    if (::access(path.c_str(), X_OK) != 0) {
        // No prompt for a check that cannot start.
        if (errno == ENOENT) {
            return std::unexpected(
                "The fingerprint service is not installed (no fprintd-verify in " + tools.dir +
                ").");
        }
        // Other errno values, such as EACCES for a file without execute permission, are reported
        // with the system's error text.
        return std::unexpected("The fingerprint check could not be started: cannot run " + path +
                               ": " + webshell::rt::last_os_error_text() + ".");
    }

    // The cancel callback handed to the prompt keeps its own reference, so the pipe outlives this
    // function if the prompt reports a cancel later.
    auto cancel = std::make_shared<CancelPipe>();
    if (!cancel->read_end) {
        return std::unexpected("The fingerprint check could not be started: " +
                               webshell::rt::last_os_error_text() + ".");
    }
    std::expected<ChildRun, webshell::rt::ChildError> run;
    {
        // The inner scope closes the prompt as soon as run_child returns, before the result is
        // judged.
        PromptCloser prompt{open_prompt(std::string(prompt_text), [cancel] { cancel->signal(); })};
        run = webshell::rt::run_child(
            path, {path, *user},
            {.time_limit = tools.verify_limit, .cancel_fd = cancel->read_end.get()});
    }
    if (!run) {
        // The file can vanish between the access check and the run, so ENOENT is checked again.
        if (run.error().error == ENOENT) {
            return std::unexpected(
                "The fingerprint service is not installed (no fprintd-verify in " + tools.dir +
                ").");
        }
        return std::unexpected(
            "The fingerprint check could not be started: " + run.error().message + ".");
    }
    switch (run->end) {
        // A cancel through the pipe ends the run with a verdict of false, not a message.
        case ChildRun::End::Cancelled:
            return false;
        case ChildRun::End::TimedOut:
            return std::unexpected("The fingerprint check did not finish within " +
                                   seconds(tools.verify_limit) + ".");
        case ChildRun::End::Exited:
            // A normal exit is judged by the output alone: a verify-match line gives true whatever
            // the exit code.
            return fprintd_matched(webshell::text::replace_invalid(run->output));
        case ChildRun::End::Signalled:
            // A match printed before the tool was killed still counts; otherwise run->code is
            // reported as the signal number.
            if (fprintd_matched(webshell::text::replace_invalid(run->output))) return true;
            return std::unexpected("The fingerprint check ended abnormally (signal " +
                                   std::to_string(run->code) + ").");
    }
    // Reached only for an End value outside the four cases above.
    return false;
}

}  // namespace tarvex::app_lock::fprintd

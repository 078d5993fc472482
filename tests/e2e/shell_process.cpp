/*
 * Runs a program as a child process for end-to-end tests. Stdin comes from /dev/null, stdout and
 * stderr go to files in a given directory, and the environment is the parent's with overrides
 * applied. running() polls the child without blocking and caches its raw wait status. wait() and
 * kill() both rely on that cache, and the destructor kills the child if it is still alive.
 */
#include "tests/e2e/shell_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvex::e2e {

// A file that is missing or cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ShellProcess::ShellProcess(const std::filesystem::path& dir,
                           const std::map<std::string, std::optional<std::string>>& env,
                           std::string program, std::vector<std::string> args)
    : out_(dir / "shell.out"), err_(dir / "shell.err") {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        std::string name = var.substr(0, var.find('='));
        // Inherited variables named in env are dropped here, so a map entry always wins.
        if (!env.contains(name)) vars.push_back(std::move(var));
    }
    for (const auto& [name, value] : env)
        if (value) vars.push_back(name + "=" + *value);
    std::vector<char*> envp;
    // envp points into vars, so vars must stay alive until posix_spawn returns.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Each start truncates the previous run's output.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ShellProcess::~ShellProcess() {
    kill();
}

bool ShellProcess::running() {
    // Once a status is cached, waitpid is never called again on the reaped pid.
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
}

std::optional<int> ShellProcess::wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // On timeout this returns nullopt and leaves the child running.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

void ShellProcess::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // The blocking waitpid reaps the killed child so no zombie remains.
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
}

std::string ShellProcess::out() const {
    return read_file(out_);
}
std::string ShellProcess::err() const {
    return read_file(err_);
}

}  // namespace tarvex::e2e

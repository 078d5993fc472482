// The real shell as a child process of a test: started with a private
// environment, its standard streams captured in files, killed when the test
// lets go of it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::e2e {

using namespace std::chrono_literals;

class ShellProcess {
  public:
    // Starts tarvex-desktop with the test's environment plus `env` (a value
    // of std::nullopt removes the variable) and the command-line `args`;
    // output goes into files in `dir`.
    ShellProcess(const std::filesystem::path& dir,
                 const std::map<std::string, std::optional<std::string>>& env,
                 std::string program = TARVEX_DESKTOP_PATH, std::vector<std::string> args = {});
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the process runs.
    bool running();
    // Waits for the end; the wait status, or nothing on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Ends the process (SIGKILL) and reaps it.
    void kill();

    std::string out() const;
    std::string err() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_, err_;
};

// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace tarvex::e2e

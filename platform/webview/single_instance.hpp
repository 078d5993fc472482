// One running instance per data directory.
//
// The instance that runs holds an exclusive lock on "instance.lock" in the
// application's data directory and listens on the Unix socket
// "instance.socket" beside it. A later start for the same directory finds
// the lock held, connects to the socket and so asks the running instance to
// present its window; the instance answers with its note (a short text of
// the application's, see `app::Builder::instance_note`) and closes the
// connection. The lock decides with or without a session bus, and also
// between two sessions sharing one data directory. The data directory is
// private (0700), so only its owner reaches the socket.
//
// Thread safety: main thread only; the present callback runs on the main
// loop.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/file_system.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::webview {

// What the running instance does for each later start.
struct InstanceListener {
    std::function<void()> present;
    std::string note;  // sent to the later start
};

class InstanceLock {
  public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the data directory's lock and starts listening; `present` is
    // called for every later start, which is then sent `note`. Null when
    // another process holds the lock; an error when the lock file cannot be
    // opened.
    [[nodiscard]] static std::expected<std::unique_ptr<InstanceLock>, std::string> acquire(
        const std::filesystem::path& data_dir, std::function<void()> present,
        std::string note = {});

  private:
    InstanceLock() = default;
    rt::Fd file_;  // holds the lock
    GRef<GSocketService> service_;
    gulong incoming_ = 0;  // the service's handler, which points at listener_
    std::filesystem::path socket_;
    InstanceListener listener_;
};

// Asks the lock holder of `data_dir` to present its window; gives its note
// ("" from an instance that sends none), or nothing when it could not be
// reached.
[[nodiscard]] std::optional<std::string> ask_instance_to_present(
    const std::filesystem::path& data_dir);

}  // namespace webshell::webview

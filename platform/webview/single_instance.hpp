// One running instance per user and data directory.
//
// The instance that runs holds an exclusive lock on "instance.lock" in the
// application's data directory and listens on the Unix socket
// "instance.socket" beside it. A later start for the same directory finds
// the lock held, connects to the socket and so asks the running instance to
// present its window. This works with or without a session bus; on a bus the
// application's id does the same first (see application.cpp), and the lock
// also covers two sessions sharing one data directory.
//
// Thread safety: main thread only; the present callback runs on the main
// loop.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/file_system.hpp"
#include "platform/webview/gref.hpp"

namespace webshell::webview {

class InstanceLock {
  public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the data directory's lock and starts listening; `present` is
    // called for every later start. Null when another process holds the
    // lock; an error when the lock file cannot be opened.
    static std::expected<std::unique_ptr<InstanceLock>, std::string> acquire(
        const std::filesystem::path& data_dir, std::function<void()> present);

  private:
    InstanceLock() = default;
    rt::Fd file_;  // holds the lock
    GRef<GSocketService> service_;
    gulong incoming_ = 0;  // the service's handler, which points at present_
    std::filesystem::path socket_;
    std::function<void()> present_;
};

// Asks the lock holder of `data_dir` to present its window; false when it
// could not be reached.
bool ask_instance_to_present(const std::filesystem::path& data_dir);

}  // namespace webshell::webview

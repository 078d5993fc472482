// A table of file calls for tests: names every call it passes to the system,
// and fails the one numbered `fail_at` with `error` (a failing close still
// releases its descriptor, as on Linux).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/file_system.hpp"

namespace webshell::rt::testing {

// Calls are numbered by how many entries seen holds when they arrive, counting from zero and
// across all kinds. With fail_at = 2, the calls open, write, close make the close fail. The
// SIZE_MAX default is never reached in a test.
class FailingFileCalls : public FileCalls {
  public:
    std::size_t fail_at = SIZE_MAX;
    // Placed in errno when the call numbered fail_at returns -1.
    int error = EIO;
    std::vector<std::string> seen;  // "open", "write", ... in call order

    int openat(int d, const char* p, int f, mode_t m) override {
        return pass("open", [&] { return sys().openat(d, p, f, m); });
    }
    ssize_t write(int fd, const void* b, std::size_t n) override {
        return pass("write", [&] { return sys().write(fd, b, n); });
    }
    int ftruncate(int fd, off_t n) override {
        return pass("ftruncate", [&] { return sys().ftruncate(fd, n); });
    }
    int fchmod(int fd, mode_t m) override {
        return pass("fchmod", [&] { return sys().fchmod(fd, m); });
    }
    int chmod(const char* p, mode_t m) override {
        return pass("chmod", [&] { return sys().chmod(p, m); });
    }
    int sync_data(int fd) override {
        return pass("sync_data", [&] { return sys().sync_data(fd); });
    }
    int sync_all(int fd) override {
        return pass("sync_all", [&] { return sys().sync_all(fd); });
    }
    int flock(int fd, int op) override {
        return pass("flock", [&] { return sys().flock(fd, op); });
    }
    int rename(const char* a, const char* b) override {
        return pass("rename", [&] { return sys().rename(a, b); });
    }
    int unlink(const char* p) override {
        return pass("unlink", [&] { return sys().unlink(p); });
    }
    int mkdir(const char* p, mode_t m) override {
        return pass("mkdir", [&] { return sys().mkdir(p, m); });
    }
    // Unlike pass, close calls the system before it decides, and on the failing call it discards
    // the system result in favour of -1 and error.
    int close(int fd) override {
        const bool failing = seen.size() == fail_at;
        seen.push_back("close");
        const int rc = sys().close(fd);
        if (failing) {
            errno = error;
            return -1;
        }
        return rc;
    }

  private:
    // Every call that is not failed goes to the table returned by system_file_calls().
    static FileCalls& sys() { return system_file_calls(); }

    template <class F>
    auto pass(const char* what, F call) -> decltype(call()) {
        const bool failing = seen.size() == fail_at;
        seen.push_back(what);
        if (failing) {
            errno = error;
            return -1;
        }
        return call();
    }
};

}  // namespace webshell::rt::testing

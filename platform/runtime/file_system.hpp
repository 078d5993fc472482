// The one POSIX layer under every durable file write: descriptors owned by
// `Fd`, every open close-on-exec, calls a signal interrupted repeated
// (`retry_eintr`), one write loop, one data flush and one directory flush,
// errors carrying the error number and the path.
//
// The system calls themselves sit behind `FileCalls`, one overridable table:
// tests install a table that records the calls (to model what a power cut
// keeps) or fails chosen ones (ENOSPC, EIO, EINTR storms).
//
// Thread safety: the helpers keep no state and may run on any thread. The
// installed table is process-wide; install one only while no other thread
// uses the layer (tests do it around the code they drive).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace webshell::rt {

// A failed file-system call: its error number (or a fixed text for a failure
// that has none) and the path it concerned.
struct FsError {
    FsError() = default;
    FsError(int code, std::string_view fixed, std::string path = {})
        : code(code), fixed(fixed), path(std::move(path)) {}

    int code = 0;
    std::string_view fixed;  // used when `code` is 0
    std::string path;

    // "strerror text (os error N)", or the fixed text; without the path.
    std::string text() const;
    // "<path>: <text>", for messages that name the file.
    std::string text_with_path() const;
};

// Repeats `call` while it fails with EINTR (-1 and errno EINTR), and returns
// what it then returns, errno as the call left it. Async-signal-safe when
// `call` is. Not for a wait with a deadline to keep: each repeat starts the
// wait afresh, so signals coming often enough would hold it past the deadline.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR) return rc;
    }
}

// The system calls of the layer, with the system's conventions (-1 and errno
// on failure). The default table calls the system; a replacement usually
// forwards to `system_file_calls()` around what it records or injects.
class FileCalls {
  public:
    virtual ~FileCalls() = default;
    virtual int openat(int dirfd, const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buf, std::size_t n);
    virtual ssize_t write(int fd, const void* buf, std::size_t n);
    virtual int ftruncate(int fd, off_t length);
    virtual int fchmod(int fd, mode_t mode);
    virtual int chmod(const char* path, mode_t mode);
    // Data flush: what is needed to read the bytes back (fdatasync; the full
    // flush on Apple systems, which also empties the drive's cache).
    virtual int sync_data(int fd);
    // Data and metadata (fsync): files whose bits matter, and directories.
    virtual int sync_all(int fd);
    virtual int flock(int fd, int operation);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path, mode_t mode);
    virtual int close(int fd);
};

// The table that calls the system.
FileCalls& system_file_calls();
// The table in force.
FileCalls& file_calls();

// Installs `calls` for its lifetime and puts the previous table back after.
class ScopedFileCalls {
  public:
    explicit ScopedFileCalls(FileCalls& calls);
    ~ScopedFileCalls();
    ScopedFileCalls(const ScopedFileCalls&) = delete;
    ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

  private:
    FileCalls* previous_;
};

// An open descriptor and the path it was opened by; closed on destruction
// (a failure of that close is not seen: call `close` where it matters).
class Fd {
  public:
    Fd() = default;
    // A descriptor no path names: a pipe end, a socket.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { (void)close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    const std::string& path() const { return path_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to a new owner (fdopendir, for one).
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes once. Linux releases the descriptor even when close reports
    // EINTR, so it is never repeated; EINTR counts as success.
    [[nodiscard]] std::expected<void, FsError> close();

  private:
    int fd_ = -1;
    std::string path_;
};

// An open directory stream, for a walk over its names; closed on destruction,
// however the walk ends (a throw among them).
class DirStream {
  public:
    DirStream() = default;
    DirStream(DirStream&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    DirStream& operator=(DirStream&& other) noexcept;
    ~DirStream();
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    DIR* get() const { return dir_; }
    // The directory's descriptor, for calls relative to it.
    int fd() const;
    explicit operator bool() const { return dir_ != nullptr; }

  private:
    friend std::expected<DirStream, FsError> open_dir(const std::string& path);
    explicit DirStream(DIR* dir) : dir_(dir) {}
    DIR* dir_ = nullptr;
};

// Opens the directory `path` for a walk (O_DIRECTORY, O_CLOEXEC).
[[nodiscard]] std::expected<DirStream, FsError> open_dir(const std::string& path);

// Opens `path` (relative to `dirfd` when that is not AT_FDCWD) with `flags`
// and O_CLOEXEC.
[[nodiscard]] std::expected<Fd, FsError> open_file(const std::string& path, int flags,
                                                   mode_t mode = 0);
[[nodiscard]] std::expected<Fd, FsError> open_file_at(int dirfd, const char* name, int flags,
                                                      mode_t mode = 0);

// Writes all of `bytes` at the descriptor's position through the installed
// table, resuming after short writes and EINTR. A write that takes no bytes
// fails with "failed to write whole buffer"; errors carry the file's path.
[[nodiscard]] std::expected<void, FsError> write_all(const Fd& fd, std::string_view bytes);
[[nodiscard]] std::expected<void, FsError> write_all(const Fd& fd,
                                                     std::span<const std::byte> bytes);

// The same for a descriptor the caller keeps and that is no file of this
// layer: a standard stream, a pipe, a socket. It calls write(2) itself, never
// the installed table, so a test's table neither sees nor fails these writes.
// Async-signal-safe: no allocation (the error's path stays empty), no lock,
// no error text made; fit for a signal handler, a forked child, and for
// reporting a fatal error whatever state the rest of the program is in.
[[nodiscard]] std::expected<void, FsError> write_all(int fd, std::string_view bytes) noexcept;

// One read of at most `n` bytes at the descriptor's position; 0 at the end.
[[nodiscard]] std::expected<std::size_t, FsError> read_some(const Fd& fd, char* buf, std::size_t n);

enum class Flush { Data, All };
// Flushes the file to the storage medium: its data (`Flush::Data`), or data
// and metadata such as its permission bits (`Flush::All`).
[[nodiscard]] std::expected<void, FsError> sync_fd(const Fd& fd, Flush what = Flush::Data);
// Flushes the directory itself, so names made, replaced or removed in it
// survive a power loss.
[[nodiscard]] std::expected<void, FsError> sync_dir(const std::string& dir);

[[nodiscard]] std::expected<void, FsError> truncate_fd(const Fd& fd, off_t length);
[[nodiscard]] std::expected<void, FsError> chmod_fd(const Fd& fd, mode_t mode);
// Sets the bits of what `path` names (a link is followed).
[[nodiscard]] std::expected<void, FsError> chmod_path(const std::string& path, mode_t mode);
// An exclusive advisory lock on the open file, waited for; the kernel drops it
// when the file is closed or the process dies.
[[nodiscard]] std::expected<void, FsError> lock_exclusive(const Fd& fd);
// The same without waiting: false when another open file holds the lock.
[[nodiscard]] std::expected<bool, FsError> try_lock_exclusive(const Fd& fd);
[[nodiscard]] std::expected<void, FsError> rename_file(const std::string& from,
                                                       const std::string& to);
[[nodiscard]] std::expected<void, FsError> unlink_file(const std::string& path);
// One mkdir, made once: an interrupted one is a failure like any other.
[[nodiscard]] std::expected<void, FsError> make_dir(const std::string& path, mode_t mode);

}  // namespace webshell::rt

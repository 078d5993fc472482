/*
 * Puts every file-system call through one replaceable table: each helper asks `file_calls()` for
 * the table in force, which is the installed `FileCalls` or else the system table, and turns a
 * failure into an `FsError` from errno and the path it concerned. `ScopedFileCalls` swaps the
 * atomic table pointer in and back out. Writes share one loop: through an `Fd` they go via the
 * table and carry the file's path, while a raw descriptor calls write(2) directly. Every open adds
 * O_CLOEXEC, and `Fd` or `DirStream` then own the result.
 */
#include "platform/runtime/file_system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/runtime/os_error.hpp"

namespace webshell::rt {

namespace {

// Null means the system table; only `ScopedFileCalls` changes it.
std::atomic<FileCalls*> g_calls{nullptr};

using WriteCall = ssize_t (*)(int fd, const void* buf, std::size_t n);

// Bypasses the table, so writes to standard streams are neither recorded nor failed by a test's
// table.
ssize_t system_write(int fd, const void* buf, std::size_t n) {
    return ::write(fd, buf, n);
}

// Looks the table up on each write, so it uses whichever table is installed at that moment.
ssize_t table_write(int fd, const void* buf, std::size_t n) {
    return file_calls().write(fd, buf, n);
}

// The one write loop: all of `bytes` through `write`, resuming after short
// writes and EINTR. A write that takes nothing ends it, as the next one would
// take nothing either. The error has no path: the caller adds it. Allocates
// nothing and is async-signal-safe when `write` is.
std::expected<void, FsError> write_through(WriteCall write, int fd, std::string_view bytes) {
    // Empty input succeeds without any write call.
    while (!bytes.empty()) {
        const ssize_t n = retry_eintr([&] { return write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return std::unexpected(FsError{errno, {}});
        // Code 0 makes `FsError::text` use the fixed text; bytes written before this stay written.
        if (n == 0) return std::unexpected(FsError{0, "failed to write whole buffer"});
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::unexpected<FsError> fail(std::string path) {
    return std::unexpected(FsError{errno, {}, std::move(path)});
}

}  // namespace

// For example, the zero-byte write error has code 0, so its text is "failed to write whole
// buffer".
std::string FsError::text() const {
    return code != 0 ? os_error_text(code) : std::string(fixed);
}

std::string FsError::text_with_path() const {
    return path + ": " + text();
}

int FileCalls::openat(int dirfd, const char* path, int flags, mode_t mode) {
    return ::openat(dirfd, path, flags, mode);
}
ssize_t FileCalls::read(int fd, void* buf, std::size_t n) {
    return ::read(fd, buf, n);
}
ssize_t FileCalls::write(int fd, const void* buf, std::size_t n) {
    return ::write(fd, buf, n);
}
int FileCalls::ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}
int FileCalls::fchmod(int fd, mode_t mode) {
    return ::fchmod(fd, mode);
}
int FileCalls::chmod(const char* path, mode_t mode) {
    return ::chmod(path, mode);
}
int FileCalls::sync_data(int fd) {
#if defined(__APPLE__)
    return ::fcntl(fd, F_FULLFSYNC);
#else
    return ::fdatasync(fd);
#endif
}
int FileCalls::sync_all(int fd) {
#if defined(__APPLE__)
    return ::fcntl(fd, F_FULLFSYNC);
#else
    return ::fsync(fd);
#endif
}
int FileCalls::flock(int fd, int operation) {
    return ::flock(fd, operation);
}
int FileCalls::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int FileCalls::unlink(const char* path) {
    return ::unlink(path);
}
int FileCalls::mkdir(const char* path, mode_t mode) {
    return ::mkdir(path, mode);
}
int FileCalls::close(int fd) {
    return ::close(fd);
}

FileCalls& system_file_calls() {
    static FileCalls calls;
    return calls;
}

// The acquire load pairs with the release in `ScopedFileCalls`, so a table installed on another
// thread is seen fully built.
FileCalls& file_calls() {
    FileCalls* c = g_calls.load(std::memory_order_acquire);
    return c ? *c : system_file_calls();
}

// Keeps the previous pointer (null for the system table); nested scopes must end in reverse order
// to restore each one correctly.
ScopedFileCalls::ScopedFileCalls(FileCalls& calls)
    : previous_(g_calls.exchange(&calls, std::memory_order_acq_rel)) {}

ScopedFileCalls::~ScopedFileCalls() {
    g_calls.store(previous_, std::memory_order_release);
}

// The self-move check keeps the descriptor from being closed while it is also the one being taken.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        (void)close();  // unseen, as on destruction (see the class)
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

// The descriptor is cleared before the call, so a later close or the destructor never closes the
// same number twice, even when this close fails.
std::expected<void, FsError> Fd::close() {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    if (file_calls().close(fd) != 0 && errno != EINTR) return fail(path_);
    return {};
}

// `old` takes the current stream and closes it when it leaves scope, after this object has taken
// `other`'s.
DirStream& DirStream::operator=(DirStream&& other) noexcept {
    if (this != &other) {
        DirStream old(std::move(*this));
        dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
}

DirStream::~DirStream() {
    if (dir_) ::closedir(dir_);
}

int DirStream::fd() const {
    return ::dirfd(dir_);
}

// Opens through the table with O_DIRECTORY, then wraps the descriptor; if fdopendir fails, the
// `Fd` still owns it.
std::expected<DirStream, FsError> open_dir(const std::string& path) {
    auto opened = open_file(path, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    DIR* dir = ::fdopendir(opened->get());
    if (!dir) return fail(path);  // `opened` closes the descriptor
    (void)opened->release();      // the stream owns it now
    return DirStream(dir);
}

std::expected<Fd, FsError> open_file(const std::string& path, int flags, mode_t mode) {
    return open_file_at(AT_FDCWD, path.c_str(), flags, mode);
}

// The `Fd` records `name` as given, so for a relative name the path in later errors is relative to
// `dirfd`.
std::expected<Fd, FsError> open_file_at(int dirfd, const char* name, int flags, mode_t mode) {
    const int fd =
        retry_eintr([&] { return file_calls().openat(dirfd, name, flags | O_CLOEXEC, mode); });
    if (fd < 0) return fail(name);
    return Fd(fd, name);
}

// The path is added only on failure, so the shared loop itself allocates nothing.
std::expected<void, FsError> write_all(const Fd& fd, std::string_view bytes) {
    auto written = write_through(table_write, fd.get(), bytes);
    if (!written) written.error().path = fd.path();
    return written;
}

std::expected<void, FsError> write_all(int fd, std::string_view bytes) noexcept {
    return write_through(system_write, fd, bytes);
}

std::expected<void, FsError> write_all(const Fd& fd, std::span<const std::byte> bytes) {
    return write_all(fd,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::size_t, FsError> read_some(const Fd& fd, char* buf, std::size_t n) {
    const ssize_t got = retry_eintr([&] { return file_calls().read(fd.get(), buf, n); });
    if (got < 0) return fail(fd.path());
    return static_cast<std::size_t>(got);
}

std::expected<void, FsError> sync_fd(const Fd& fd, Flush what) {
    auto& calls = file_calls();
    const int rc = retry_eintr(
        [&] { return what == Flush::Data ? calls.sync_data(fd.get()) : calls.sync_all(fd.get()); });
    if (rc != 0) return fail(fd.path());
    return {};
}

// Opens the directory read-only and fsyncs it; the descriptor closes on return, and a failure of
// that close is not seen.
std::expected<void, FsError> sync_dir(const std::string& dir) {
    auto opened = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!opened) return std::unexpected(opened.error());
    return sync_fd(*opened, Flush::All);
}

std::expected<void, FsError> truncate_fd(const Fd& fd, off_t length) {
    if (retry_eintr([&] { return file_calls().ftruncate(fd.get(), length); }) != 0)
        return fail(fd.path());
    return {};
}

std::expected<void, FsError> chmod_fd(const Fd& fd, mode_t mode) {
    if (retry_eintr([&] { return file_calls().fchmod(fd.get(), mode); }) != 0)
        return fail(fd.path());
    return {};
}

std::expected<void, FsError> chmod_path(const std::string& path, mode_t mode) {
    if (retry_eintr([&] { return file_calls().chmod(path.c_str(), mode); }) != 0) return fail(path);
    return {};
}

std::expected<void, FsError> lock_exclusive(const Fd& fd) {
    if (retry_eintr([&] { return file_calls().flock(fd.get(), LOCK_EX); }) != 0)
        return fail(fd.path());
    return {};
}

// EWOULDBLOCK means another open file holds the lock, so the result is false; any other errno is
// an error.
std::expected<bool, FsError> try_lock_exclusive(const Fd& fd) {
    if (retry_eintr([&] { return file_calls().flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0)
        return true;
    if (errno == EWOULDBLOCK) return false;
    return fail(fd.path());
}

std::expected<void, FsError> rename_file(const std::string& from, const std::string& to) {
    if (retry_eintr([&] { return file_calls().rename(from.c_str(), to.c_str()); }) != 0)
        return fail(from);
    return {};
}

std::expected<void, FsError> unlink_file(const std::string& path) {
    if (retry_eintr([&] { return file_calls().unlink(path.c_str()); }) != 0) return fail(path);
    return {};
}

// There is no EINTR retry, and an existing directory (EEXIST) is returned as a failure.
std::expected<void, FsError> make_dir(const std::string& path, mode_t mode) {
    if (file_calls().mkdir(path.c_str(), mode) != 0) return fail(path);
    return {};
}

}  // namespace webshell::rt

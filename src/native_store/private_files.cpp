#include "src/native_store/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/runtime/os_error.hpp"

namespace tarvex::native_store {

namespace {

template <class F>
auto retry_eintr(F call) {
    for (;;) {
        auto rc = call();
        if (rc != -1 || errno != EINTR) return rc;
    }
}

std::unexpected<OsError> last_error() {
    return std::unexpected(OsError{errno, {}});
}

// The data flush. On Apple systems fsync leaves the data in the drive's cache;
// only F_FULLFSYNC has the drive write it to permanent storage.
int flush_data(int fd) {
#if defined(__APPLE__)
    return retry_eintr([fd] { return ::fcntl(fd, F_FULLFSYNC); });
#else
    return retry_eintr([fd] { return ::fdatasync(fd); });
#endif
}

// One mkdir; an existing directory (or a link to one) counts as made.
int make_one(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    const int err = errno;
    if (err == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    }
    return err;
}

// The path without its trailing separators and last component; empty when
// there is nothing above it to make.
std::string parent_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return {};
    std::size_t cut = slash;
    while (cut > 0 && path[cut - 1] == '/') --cut;
    return cut == 0 ? std::string() : path.substr(0, cut);
}

// mkdir with its parents: the first failure that is not a missing parent ends
// it with that error.
int make_dirs(const std::string& path) {
    // Fast case: the directory exists (every store after the first).
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;

    std::vector<std::string> missing{path};
    for (;;) {
        const int err = make_one(missing.back());
        if (err == 0) {
            missing.pop_back();
            if (missing.empty()) return 0;
            continue;
        }
        if (err != ENOENT) return err;
        std::string parent = parent_of(missing.back());
        if (parent.empty()) return err;
        missing.push_back(std::move(parent));
    }
}

}  // namespace

std::string OsError::text() const {
    return code != 0 ? webshell::rt::os_error_text(code) : std::string(fixed);
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
    if (const int err = make_dirs(dir.native()); err != 0) {
        return std::unexpected("could not create the queue directory: " +
                               webshell::rt::os_error_text(err));
    }
    // Exact bits on every store, whatever they were: the umask does not apply
    // to chmod, and group/other access or set-id bits added by hand go away.
    if (retry_eintr([&] { return ::chmod(dir.c_str(), 0700); }) != 0) {
        return std::unexpected("could not restrict the queue directory: " +
                               webshell::rt::last_os_error_text());
    }
    return {};
}

std::expected<void, OsError> write_private(const std::filesystem::path& path,
                                           std::string_view bytes) {
    const int fd = retry_eintr(
        [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
    if (fd < 0) return last_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const OsError e = n == 0 ? OsError{0, "failed to write whole buffer"} : OsError{errno, {}};
        ::close(fd);
        return std::unexpected(e);
    }
    const int rc = flush_data(fd);
    const int err = errno;
    ::close(fd);  // the flush decided the outcome; a failing close adds nothing
    if (rc != 0) return std::unexpected(OsError{err, {}});
    return {};
}

std::expected<void, OsError> sync_dir(const std::filesystem::path& dir) {
    const int fd =
        retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return last_error();
    const int rc = retry_eintr([fd] { return ::fsync(fd); });
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(OsError{err, {}});
    return {};
}

}  // namespace tarvex::native_store

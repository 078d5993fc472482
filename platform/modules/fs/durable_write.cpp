#include "platform/modules/fs/durable_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/runtime/os_error.hpp"

namespace webshell::modules::fs {

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int close_retry(int fd) {
    // Linux closes the descriptor even when close reports EINTR: never retry.
    return ::close(fd);
}

// Creates a fresh temporary file beside `path`; the kernel applies the umask
// to 0666 as for any new file.
std::expected<std::pair<int, std::string>, std::string> create_temp(const std::string& path) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = folder_of(path) + "/." + path.substr(path.find_last_of('/') + 1) +
                                 "." + std::to_string(random()) + ".partial";
        int fd;
        do {
            fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return std::pair{fd, name};
        if (errno != EEXIST) return std::unexpected(rt::last_os_error_text());
    }
    return std::unexpected(std::string("no free temporary name"));
}

// Flushes the folder so the rename itself is on disk: without it a crash can
// bring back the old directory entry after the call reported success.
std::expected<void, std::string> sync_folder(const std::string& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(rt::last_os_error_text());
    const int synced = ::fsync(fd);
    const int err = errno;
    close_retry(fd);
    if (synced != 0) return std::unexpected(rt::os_error_text(err));
    return {};
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(rt::last_os_error_text());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> write_whole_file(const std::string& path,
                                                  std::span<const std::uint8_t> bytes) {
    auto fail = [&](std::string_view step, const std::string& why) {
        return std::unexpected("could not " + std::string(step) + " " + path + ": " + why);
    };
    auto temp = create_temp(path);
    if (!temp) return fail("write the file", temp.error());
    auto [fd, temp_name] = *temp;
    auto abandon = [&, fd = fd, temp_name = temp_name](std::string_view step, std::string why) {
        close_retry(fd);
        ::unlink(temp_name.c_str());
        return fail(step, why);
    };
    // A file that is replaced keeps its permission bits.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(fd, st.st_mode & 07777) != 0)
        return abandon("write the file", rt::last_os_error_text());
    if (auto written = write_all(fd, bytes); !written)
        return abandon("write the file", written.error());
    // Data on disk before the rename: otherwise a crash could leave the new
    // name pointing at an empty or partial file.
    if (::fsync(fd) != 0) return abandon("flush the file", rt::last_os_error_text());
    if (close_retry(fd) != 0 && errno != EINTR) {
        const std::string why = rt::last_os_error_text();
        ::unlink(temp_name.c_str());
        return fail("write the file", why);
    }
    if (::rename(temp_name.c_str(), path.c_str()) != 0) {
        const std::string why = rt::last_os_error_text();
        ::unlink(temp_name.c_str());
        return fail("replace the file", why);
    }
    if (auto synced = sync_folder(folder_of(path)); !synced)
        return fail("flush the folder of", synced.error());
    return {};
}

}  // namespace webshell::modules::fs

#include "platform/modules/fs/durable_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "platform/runtime/file_system.hpp"

namespace webshell::modules::fs {

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Creates a fresh temporary file beside `path`; the kernel applies the umask
// to 0666 as for any new file.
[[nodiscard]] std::expected<rt::Fd, std::string> create_temp(const std::string& path) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = folder_of(path) + "/." + path.substr(path.find_last_of('/') + 1) +
                                 "." + std::to_string(random()) + ".partial";
        auto file = rt::open_file(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (file) return std::move(*file);
        if (file.error().code != EEXIST) return std::unexpected(file.error().text());
    }
    return std::unexpected(std::string("no free temporary name"));
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::string& path,
                                                  std::span<const std::uint8_t> bytes) {
    auto fail = [&](std::string_view step, const std::string& why) {
        return std::unexpected("could not " + std::string(step) + " " + path + ": " + why);
    };
    auto temp = create_temp(path);
    if (!temp) return fail("write the file", temp.error());
    rt::Fd file = std::move(*temp);
    const std::string temp_name = file.path();
    // On a failed step the temporary file goes; that step's error is the one
    // reported, whatever closing and removing the file give.
    auto abandon = [&](std::string_view step, const rt::FsError& why) {
        (void)file.close();
        (void)rt::unlink_file(temp_name);
        return fail(step, why.text());
    };
    // A file that is replaced keeps its permission bits.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto kept = rt::chmod_fd(file, st.st_mode & 07777); !kept)
            return abandon("write the file", kept.error());
    }
    if (auto written = rt::write_all(file, std::as_bytes(bytes)); !written)
        return abandon("write the file", written.error());
    // Data (and the kept bits) on disk before the rename: otherwise a crash
    // could leave the new name pointing at an empty or partial file.
    if (auto synced = rt::sync_fd(file, rt::Flush::All); !synced)
        return abandon("flush the file", synced.error());
    if (auto closed = file.close(); !closed) {
        (void)rt::unlink_file(temp_name);  // as in `abandon`
        return fail("write the file", closed.error().text());
    }
    if (auto renamed = rt::rename_file(temp_name, path); !renamed) {
        (void)rt::unlink_file(temp_name);  // as in `abandon`
        return fail("replace the file", renamed.error().text());
    }
    // Flushes the folder so the rename itself is on disk: without it a crash
    // can bring back the old directory entry after the call reported success.
    if (auto synced = rt::sync_dir(folder_of(path)); !synced)
        return fail("flush the folder of", synced.error().text());
    return {};
}

}  // namespace webshell::modules::fs

#include "src/native_store/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/runtime/os_error.hpp"

namespace tarvex::native_store {

namespace rt = webshell::rt;

namespace {

// One mkdir; an existing directory (or a link to one) counts as made. Returns
// 0, or the error number; `made` tells whether this call made it.
int make_one(const std::string& path, bool& made) {
    made = false;
    auto r = rt::make_dir(path, 0777);
    if (r) {
        made = true;
        return 0;
    }
    const int err = r.error().code;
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
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// mkdir with its parents: the first failure that is not a missing parent ends
// it with that error. Each directory made is flushed into its parent: until
// then a power loss can take it, and with it every entry later stored in it.
int make_dirs(const std::string& path) {
    // Fast case: the directory exists (every store after the first).
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;

    std::vector<std::string> missing{path};
    for (;;) {
        bool made = false;
        const int err = make_one(missing.back(), made);
        if (err == 0) {
            if (made) {
                const std::string parent = parent_of(missing.back());
                if (auto synced = rt::sync_dir(parent.empty() ? "." : parent); !synced)
                    return synced.error().code;
            }
            missing.pop_back();
            if (missing.empty()) return 0;
            continue;
        }
        if (err != ENOENT) return err;
        std::string parent = parent_of(missing.back());
        if (parent.empty() || parent == "/") return err;
        missing.push_back(std::move(parent));
    }
}

// The write and the flush of a private file that is open and empty.
std::expected<void, OsError> fill(const rt::Fd& file, std::string_view bytes) {
    if (auto written = rt::write_all(file, bytes); !written) return written;
    return rt::sync_fd(file, rt::Flush::Data);
}

}  // namespace

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
    if (const int err = make_dirs(dir.native()); err != 0) {
        return std::unexpected("could not create the queue directory: " + rt::os_error_text(err));
    }
    // Exact bits on every store, whatever they were: the umask does not apply
    // to chmod, and group/other access or set-id bits added by hand go away.
    if (auto set = rt::chmod_path(dir.native(), 0700); !set) {
        return std::unexpected("could not restrict the queue directory: " + set.error().text());
    }
    return {};
}

std::expected<void, OsError> write_private(const std::filesystem::path& path,
                                           std::string_view bytes) {
    auto file = rt::open_file(path.native(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file) return std::unexpected(file.error());
    // The flush decides the outcome; a failing close adds nothing.
    return fill(*file, bytes);
}

std::expected<rt::Fd, OsError> lock_private(const std::filesystem::path& path) {
    for (;;) {
        auto file = rt::open_file(path.native(), O_WRONLY | O_CREAT, 0600);
        if (!file) return std::unexpected(file.error());
        if (auto locked = rt::lock_exclusive(*file); !locked)
            return std::unexpected(locked.error());
        struct stat held, named;
        if (::fstat(file->get(), &held) != 0) return std::unexpected(OsError{errno, {}, path});
        if (::stat(path.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            return std::unexpected(OsError{errno, {}, path});
        }
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return std::move(*file);
        // The store that held the lock renamed this file into place: writing it
        // now would change a committed entry. Start again on the new file.
    }
}

std::expected<void, OsError> rewrite_private(const rt::Fd& file,
                                             const std::function<std::string_view()>& next) {
    if (auto cut = rt::truncate_fd(file, 0); !cut) return cut;
    for (std::string_view piece; !(piece = next()).empty();) {
        if (auto written = rt::write_all(file, piece); !written) return written;
    }
    return rt::sync_fd(file, rt::Flush::Data);
}

}  // namespace tarvex::native_store

#include "src/native_store/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/runtime/mutex.hpp"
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

// Queue directories whose chain this process has flushed: the path a store
// named, and the directory (device and inode) it named then, so another one
// made under the same path is flushed again.
struct FlushedDirs {
    rt::Mutex mutex;
    std::set<std::tuple<std::string, dev_t, ino_t>> seen GUARDED_BY(mutex);
};

FlushedDirs& flushed_dirs() {
    static FlushedDirs dirs;
    return dirs;
}

// Flushes each directory of the chain above `from` (an existing directory), so
// that the names leading to it survive a power loss: its parent, then the
// parent's parent, and so on. Directories this user does not own were not
// made by a store and their own names are not its concern, so the walk stops
// at the first of them, and at the root of the file system. Returns 0 or the
// error number.
int flush_chain(const std::string& from) {
    char* real = ::realpath(from.c_str(), nullptr);
    if (!real) return errno;
    std::string dir(real);
    std::free(real);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    for (;;) {
        if (st.st_uid != ::geteuid()) return 0;
        std::string parent = parent_of(dir);
        struct stat up;
        if (::stat(parent.c_str(), &up) != 0) return errno;
        // The root of the file system: "/" itself, or a mount point.
        if (up.st_dev != st.st_dev || up.st_ino == st.st_ino) return 0;
        if (auto synced = rt::sync_dir(parent); !synced) return synced.error().code;
        dir = std::move(parent);
        st = up;
    }
}

// mkdir with its parents: the first failure that is not a missing parent ends
// it with that error. Each directory made is flushed into its parent: until
// then a power loss can take it, and with it every entry later stored in it.
// The directories that were there already are flushed into theirs once per
// process: an earlier store may have made them and failed (or been killed)
// before its flush, and nothing else would ever flush them.
int make_dirs(const std::string& path) {
    struct stat st;
    std::string existing;  // the deepest directory of the path that was there
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Fast case: every store after the first of this process.
        FlushedDirs& flushed = flushed_dirs();
        rt::MutexLock lock(flushed.mutex);
        if (flushed.seen.contains({path, st.st_dev, st.st_ino})) return 0;
        existing = path;
    } else {
        std::vector<std::string> missing{path};
        for (;;) {
            bool made = false;
            const int err = make_one(missing.back(), made);
            if (err == 0) {
                const std::string parent = parent_of(missing.back());
                if (made) {
                    if (auto synced = rt::sync_dir(parent.empty() ? "." : parent); !synced)
                        return synced.error().code;
                    if (existing.empty()) existing = parent.empty() ? "." : parent;
                } else if (existing.empty()) {
                    existing = missing.back();
                }
                missing.pop_back();
                if (missing.empty()) break;
                continue;
            }
            if (err != ENOENT) return err;
            std::string parent = parent_of(missing.back());
            if (parent.empty() || parent == "/") return err;
            missing.push_back(std::move(parent));
        }
        if (::stat(path.c_str(), &st) != 0) return errno;
    }
    if (const int err = flush_chain(existing); err != 0) return err;
    FlushedDirs& flushed = flushed_dirs();
    rt::MutexLock lock(flushed.mutex);
    flushed.seen.insert({path, st.st_dev, st.st_ino});
    return 0;
}

// The write and the flush of a private file that is open and empty.
[[nodiscard]] std::expected<void, OsError> fill(const rt::Fd& file, std::string_view bytes) {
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

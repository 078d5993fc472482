#include "src/native_store/private_files.hpp"

#include <dirent.h>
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
    // Queue directories whose leftover temporary files this process removed.
    std::set<std::tuple<std::string, dev_t, ino_t>> swept GUARDED_BY(mutex);
};

FlushedDirs& flushed_dirs() {
    static FlushedDirs dirs;
    return dirs;
}

// Flushes the directory `parent`, so the names made in it survive a power
// loss. Returns 0 or the error number, which fails the store only for a
// directory this user owns (one a store of this user may have made). A
// directory is flushed through a descriptor opened for reading, so one that
// this user may not read cannot be flushed by this user at all: that is no
// reason to refuse a store the steps of making the queue allow, and counts as
// done. The directory above the user's own (a home directory's parent, a
// shared directory of mode 0711, "/tmp") belongs to someone else; a store may
// have made a name there only where it lets others write, as "/tmp" does, so
// it is flushed when it can be, but its failure is never the store's.
[[nodiscard]] int flush_parent(const std::string& parent, const struct stat& parent_st) {
    auto synced = rt::sync_dir(parent);
    if (synced || synced.error().code == EACCES || parent_st.st_uid != ::geteuid()) return 0;
    return synced.error().code;
}

// Flushes the chain above `from` (an existing directory), so that the names
// leading to it survive a power loss: its parent, then the parent's parent,
// and so on, for each directory of the chain this user owns (the names a store
// of this user can have made). The walk ends after the parent of the topmost
// of them, and at the root of the file system. Returns 0 or the error number.
int flush_chain(const std::string& from) {
    char* real = ::realpath(from.c_str(), nullptr);
    if (!real) return errno;
    std::string dir(real);
    std::free(real);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    while (st.st_uid == ::geteuid()) {
        std::string parent = parent_of(dir);
        struct stat up;
        if (::stat(parent.c_str(), &up) != 0) return errno;
        // The root of the file system: "/" itself, or a mount point.
        if (up.st_dev != st.st_dev || up.st_ino == st.st_ino) return 0;
        if (const int err = flush_parent(parent, up); err != 0) return err;
        dir = std::move(parent);
        st = up;
    }
    return 0;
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
                    const std::string where = parent.empty() ? "." : parent;
                    struct stat up;
                    if (::stat(where.c_str(), &up) != 0) return errno;
                    if (const int failed = flush_parent(where, up); failed != 0) return failed;
                    if (existing.empty()) existing = where;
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

namespace {

// What stands at a temporary file's name.
enum class AtName { Gone, Removable, Busy };

// Looks at `path`, a temporary file's name, without following a link, waiting
// on a FIFO or writing anything. Removable: a regular file whose lock no one
// holds (no store is writing it; the lock is then held in `file`), or
// anything that is not a regular file. Busy: a store holds its lock (the file
// is left open in `file`, to wait on). An error: it could not be looked at.
[[nodiscard]] std::expected<AtName, OsError> look_at(const std::string& path, rt::Fd& file) {
    constexpr int kLook = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    auto opened = rt::open_file(path, O_RDONLY | kLook);
    // A store's file always lets its owner write; one this user may not read
    // is looked at for writing (a FIFO without a reader refuses that: ENXIO).
    if (!opened && opened.error().code == EACCES) opened = rt::open_file(path, O_WRONLY | kLook);
    if (!opened) {
        switch (opened.error().code) {
            case ENOENT:
                return AtName::Gone;
            case ELOOP:   // a symbolic link
            case ENXIO:   // a FIFO without a reader, a socket
            case EACCES:  // neither readable nor writable: no store's file
                return AtName::Removable;
            default:
                return std::unexpected(opened.error());
        }
    }
    struct stat st;
    if (::fstat(opened->get(), &st) != 0) return std::unexpected(OsError{errno, {}, path});
    if (!S_ISREG(st.st_mode)) return AtName::Removable;
    auto locked = rt::try_lock_exclusive(*opened);
    if (!locked) return std::unexpected(locked.error());
    file = std::move(*opened);
    return *locked ? AtName::Removable : AtName::Busy;
}

// Removes every temporary file of `dir` that no store is writing. Best effort:
// a name it cannot look at or remove stays.
void sweep_leftovers(const std::string& dir) {
    auto d = rt::open_dir(dir);
    if (!d) return;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d->get());
        if (!e) break;
        const std::string_view name(e->d_name);
        if (name.size() > 14 && name.ends_with(".entry.partial")) names.emplace_back(name);
    }
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        rt::Fd file;
        auto there = look_at(path, file);
        if (there && *there == AtName::Removable) (void)rt::unlink_file(path);  // best effort
    }
}

// Whether this process has swept `dir` (device and inode `st`) before; marks
// it swept.
bool swept_before(const std::string& dir, const struct stat& st) {
    FlushedDirs& dirs = flushed_dirs();
    rt::MutexLock lock(dirs.mutex);
    return !dirs.swept.insert({dir, st.st_dev, st.st_ino}).second;
}

}  // namespace

std::expected<rt::Fd, OsError> claim_temporary(const std::filesystem::path& dir,
                                               const std::filesystem::path& partial) {
    for (;;) {
        // The directory's lock: no other claim looks at or makes a temporary
        // file while this one does, so a file made and not yet locked is never
        // taken for one no store is writing.
        auto dir_lock = rt::open_file(dir.native(), O_RDONLY | O_DIRECTORY);
        if (!dir_lock) return std::unexpected(dir_lock.error());
        if (auto locked = rt::lock_exclusive(*dir_lock); !locked)
            return std::unexpected(locked.error());
        struct stat st;
        if (::fstat(dir_lock->get(), &st) == 0 && !swept_before(dir.native(), st))
            sweep_leftovers(dir.native());
        rt::Fd busy;
        for (;;) {
            auto made = rt::open_file(partial.native(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
            if (made) {
                if (auto locked = rt::lock_exclusive(*made); !locked)
                    return std::unexpected(locked.error());
                return std::move(*made);  // the directory's lock goes with `dir_lock`
            }
            if (made.error().code != EEXIST) return std::unexpected(made.error());
            rt::Fd there;
            auto seen = look_at(partial.native(), there);
            if (!seen) return std::unexpected(seen.error());
            if (*seen == AtName::Busy) {
                busy = std::move(there);
                break;
            }
            if (*seen == AtName::Removable) {
                if (auto removed = rt::unlink_file(partial.native());
                    !removed && removed.error().code != ENOENT)
                    return std::unexpected(removed.error());
            }
        }
        // A store under way: wait for it without holding the directory, then
        // look again.
        dir_lock = rt::Fd();
        if (auto waited = rt::lock_exclusive(busy); !waited) return std::unexpected(waited.error());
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

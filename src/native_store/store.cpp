#include "src/native_store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"
#include "platform/text/utf8.hpp"
#include "src/native_store/memory_hint.hpp"

namespace tarvex::native_store {

namespace rt = webshell::rt;

namespace {

// Reads the whole file `name` (relative to `dirfd`, links followed) into `buf`,
// resuming reads a signal interrupted. Returns 0 or the error number.
int read_file(int dirfd, const char* name, std::string& buf) {
    auto file = rt::open_file_at(dirfd, name, O_RDONLY);
    if (!file) return file.error().code;
    std::size_t want = 4096;
    struct stat st;
    if (::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode)) {
        want = static_cast<std::size_t>(st.st_size) + 1;  // +1: the read that meets the end
    }
    std::size_t len = 0;
    int err = 0;
    for (;;) {
        if (buf.size() < len + 1 || buf.size() < want) {
            const std::size_t grow = std::max({want, len + 1, buf.size() * 2});
            // Room to read into; the bytes are written by read, never zeroed.
            buf.resize_and_overwrite(grow, [len](char* p, std::size_t n) {
                prefer_huge_pages(p + len, n - len);
                return n;
            });
        }
        auto n = rt::read_some(*file, buf.data() + len, buf.size() - len);
        if (!n) {
            err = n.error().code;
            break;
        }
        if (*n == 0) break;
        len += *n;
    }
    buf.resize(err == 0 ? len : 0);
    return err;
}

// The name's last extension is exactly "entry": it ends in ".entry" with at
// least one byte before (".entry" alone has no extension).
bool is_entry_name(std::string_view name) {
    return name.size() > 6 && name.ends_with(".entry");
}

// Calls `each(name)` for every name of the walk but "." and "..". An error of
// the walk ends it quietly, with the names delivered so far.
template <class F>
void walk(DIR* d, F each) {
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) return;
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        each(name, e->d_name);
    }
}

}  // namespace

std::expected<void, std::string> put(const std::filesystem::path& dir, const QueueEntry& entry) {
    return put(dir, entry, kEntryPieceBytes);
}

std::expected<void, std::string> put(const std::filesystem::path& dir, const QueueEntry& entry,
                                     std::size_t piece_bytes) {
    if (entry.payload.size() > kMaxPayloadBytes) {
        return std::unexpected("a queue entry may hold at most " +
                               std::to_string(kMaxPayloadBytes / 1048576) + " MB");
    }
    const std::size_t kind_chars = webshell::text::scalar_count(entry.kind);
    if (kind_chars == 0 || kind_chars > kMaxKindChars) {
        return std::unexpected("a queue entry kind must be between 1 and " +
                               std::to_string(kMaxKindChars) + " characters");
    }
    if (auto made = create_private_dir(dir); !made) return std::unexpected(made.error());
    auto path = entry_path(dir, entry.key);
    if (!path) return std::unexpected(path.error());

    // A kind that is not UTF-8 would make a file that no read gives back: the
    // store would report success for an entry that is lost.
    if (!webshell::text::is_valid(entry.kind)) {
        return std::unexpected("could not encode the queue entry: the kind is not valid UTF-8");
    }
    // The text (up to four bytes per payload byte) is made piece by piece as it
    // is written, so a store holds one piece of it, not the whole.
    std::optional<EntryPieces> pieces;
    try {
        pieces.emplace(entry, piece_bytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected("could not encode the queue entry: out of memory");
    }

    std::filesystem::path partial = *path;
    partial += ".partial";

    // Stores of one key share "<key>.entry.partial". Its lock keeps them apart,
    // in this process and in any other using the same directory (a second
    // window of the shell): overlapping, they would truncate and write one file
    // together and rename a mixture into place. It is held until the entry is
    // durable, so a store reported as done is not overtaken by one that began
    // after it and is still on its way. Keys that a case-insensitive file
    // system maps to one file share its lock too.
    auto held = lock_private(partial);
    if (!held) return std::unexpected("could not write the queue entry: " + held.error().text());
    if (auto written = rewrite_private(*held, [&] { return pieces->next(); }); !written) {
        return std::unexpected("could not write the queue entry: " + written.error().text());
    }
    // The rename replaces the old entry in one step: the name holds the old or
    // the new complete text at every moment, whatever crash comes.
    if (auto renamed = rt::rename_file(partial.native(), path->native()); !renamed) {
        return std::unexpected("could not commit the queue entry: " + renamed.error().text());
    }
    // Until the directory is flushed the new name lives only in memory, and a
    // power loss would take an entry reported as stored.
    if (auto synced = rt::sync_dir(dir.native()); !synced) {
        return std::unexpected("could not commit the queue entry: " + synced.error().text());
    }
    return {};
}

std::expected<std::optional<QueueEntry>, std::string> get(const std::filesystem::path& dir,
                                                          std::string_view key) {
    auto path = entry_path(dir, key);
    if (!path) return std::unexpected(path.error());
    std::string text;
    if (const int err = read_file(AT_FDCWD, path->c_str(), text); err != 0) {
        if (err == ENOENT) return std::nullopt;
        return std::unexpected("could not read the queue entry: " +
                               webshell::rt::os_error_text(err));
    }
    auto entry = decode_entry(text);
    if (!entry) return std::nullopt;
    return std::optional<QueueEntry>(std::move(*entry));
}

std::expected<void, std::string> remove(const std::filesystem::path& dir, std::string_view key) {
    auto path = entry_path(dir, key);
    if (!path) return std::unexpected(path.error());
    auto removed = rt::unlink_file(path->native());
    if (!removed) {
        if (removed.error().code == ENOENT) return {};
        return std::unexpected("could not remove the queue entry: " + removed.error().text());
    }
    // Until the directory is flushed the name is gone only in memory: a power
    // loss would bring back an entry reported as removed, and its work would be
    // done twice.
    if (auto synced = rt::sync_dir(dir.native()); !synced) {
        return std::unexpected("could not remove the queue entry: " + synced.error().text());
    }
    return {};
}

std::expected<std::vector<QueueEntry>, std::string> list(const std::filesystem::path& dir) {
    return list_kind(dir, std::nullopt);
}

std::expected<std::vector<QueueEntry>, std::string> list_kind(
    const std::filesystem::path& dir, std::optional<std::string_view> kind) {
    std::vector<QueueEntry> entries;
    auto d = rt::open_dir(dir.native());
    if (!d) {
        if (d.error().code == ENOENT) return entries;
        return std::unexpected("could not read the queue directory: " + d.error().text());
    }
    std::string text;  // one buffer for every file of the walk
    walk(d->get(), [&](std::string_view name, const char* cname) {
        if (!is_entry_name(name)) return;
        if (read_file(d->fd(), cname, text) != 0) return;
        // The kind is read first, so that only the entries listed are decoded
        // and held: an entry of another kind is left out whether it decodes
        // or not, one of this kind only if it decodes.
        if (kind) {
            const std::optional<std::string> its = entry_kind(text);
            if (!its || *its != *kind) return;
        }
        if (auto entry = decode_entry(text)) entries.push_back(std::move(*entry));
    });
    // std::string compares bytes as unsigned values, a prefix first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const QueueEntry& a, const QueueEntry& b) { return a.key < b.key; });
    return entries;
}

std::expected<StoreStats, std::string> stats(const std::filesystem::path& dir) {
    StoreStats counts;
    auto d = rt::open_dir(dir.native());
    if (!d) {
        if (d.error().code == ENOENT) return counts;
        return std::unexpected("could not read the queue directory: " + d.error().text());
    }
    walk(d->get(), [&](std::string_view name, const char* cname) {
        if (!is_entry_name(name)) return;
        struct stat st;
        if (::fstatat(d->fd(), cname, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        ++counts.entries;
        counts.bytes_used += static_cast<std::uint64_t>(st.st_size);
    });
    return counts;
}

}  // namespace tarvex::native_store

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

// read_file's answer for a file that is not a regular file nor a directory.
constexpr int kNotAnEntryFile = -1;

// Reads the whole file `name` (relative to `dirfd`, links followed) into `buf`,
// resuming reads a signal interrupted. Returns 0, the error number (EISDIR for
// a directory), or kNotAnEntryFile for a FIFO, a device or a socket: such a
// file holds no entry and reads as one that does not decode, and it is never
// read from, so it cannot block the queue or feed it without end. At most
// the size the file had when it was opened is read: an entry file is
// replaced by a rename, never grown in place.
int read_file(int dirfd, const char* name, std::string& buf) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, 0) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotAnEntryFile;
    // Not blocking, and never a controlling terminal, should another file be
    // put in its place between the look and the open.
    auto file = rt::open_file_at(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return file.error().code;
    if (::fstat(file->get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : kNotAnEntryFile;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (buf.size() < size) {
        // Room to read into; the bytes are written by read, never zeroed.
        buf.resize_and_overwrite(size, [](char* p, std::size_t n) {
            prefer_huge_pages(p, n);
            return n;
        });
    }
    std::size_t len = 0;
    int err = 0;
    while (len < size) {
        auto n = rt::read_some(*file, buf.data() + len, size - len);
        if (!n) {
            err = n.error().code;
            break;
        }
        if (*n == 0) break;  // cut short since: what is there decodes or not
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

    // Stores of one key share the name "<key>.entry.partial". The lock of the
    // file a store made there keeps them apart, in this process and in any
    // other using the same directory: overlapping, they would write one file
    // together and rename a mixture into place. It is held until the entry is
    // durable, so a store reported as done is not overtaken by one that began
    // after it and is still on its way. Keys that a case-insensitive file
    // system maps to one file share it too. The file is always a fresh one
    // the store made: whatever else stood at the name (a link to a file
    // outside, a FIFO, a file left by a killed store) is removed, not written.
    auto held = claim_temporary(dir, partial);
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
        if (err == ENOENT || err == kNotAnEntryFile) return std::nullopt;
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
    if (auto removed = rt::unlink_file(path->native());
        !removed && removed.error().code != ENOENT) {
        return std::unexpected("could not remove the queue entry: " + removed.error().text());
    }
    // Until the directory is flushed the name is gone only in memory: a power
    // loss would bring back an entry reported as removed, and its work would be
    // done twice. A missing entry is flushed too: it may be the retry of a
    // removal whose flush failed, and its success must be as durable.
    if (auto synced = rt::sync_dir(dir.native()); !synced) {
        // No queue directory: nothing was ever stored, or it is gone whole.
        if (synced.error().code == ENOENT) return {};
        return std::unexpected(
            "the queue entry is gone, but its removal may not survive a power loss: " +
            synced.error().text());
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

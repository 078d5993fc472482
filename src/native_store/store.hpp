// The offline work queue's store: one private JSON file per entry in the queue
// directory, "<key>.entry", written under "<key>.entry.partial", flushed and
// renamed into place, so no crash leaves a half-written entry under its name.
//
// Every operation works on the file system at each call and keeps nothing; a
// missing entry or queue directory is no error (absent, success, empty list,
// zero counts). Messages are English, lower case, without a final full stop.
//
// Thread safety: any thread, and any number of processes sharing the queue
// directory. Stores of one key are kept apart inside `put` by a lock on the
// key's temporary file, which the kernel drops when its holder dies; stores of
// different keys run side by side, taking the directory's own lock only for
// the moment they make their temporary files. A temporary file no store is
// writing (its lock is free) is a leftover: the first store of a process
// removes those of every key. Readers see an entry's old or new text, never a
// mixture, and read only regular files: a FIFO or a device under an entry's
// name is an entry that does not decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/native_store/keys.hpp"
#include "src/native_store/private_files.hpp"
#include "src/native_store/records.hpp"

namespace tarvex::native_store {

inline constexpr std::uint64_t kMaxPayloadBytes = 40ull * 1024 * 1024;
inline constexpr std::size_t kMaxKindChars = 64;

// Stores `entry` under its key, replacing a stored entry of that key whole.
// Order: payload size, kind, directory (created, 0700), key, encoding, claim
// (a fresh, locked temporary file) and its write, rename, flush of the
// directory.
[[nodiscard]] std::expected<void, std::string> put(const std::filesystem::path& dir,
                                                   const QueueEntry& entry);

// The size of the pieces `put` writes the entry text in: the text is never
// held whole, only one piece of it at a time.
inline constexpr std::size_t kEntryPieceBytes = 1024 * 1024;
// `put` writing pieces of about `piece_bytes`: the same file, in more or fewer
// writes (tests use small pieces to see a store cut between them).
[[nodiscard]] std::expected<void, std::string> put(const std::filesystem::path& dir,
                                                   const QueueEntry& entry,
                                                   std::size_t piece_bytes);

// The entry stored under `key`; nullopt when there is none or its file does not
// decode (the file stays).
[[nodiscard]] std::expected<std::optional<QueueEntry>, std::string> get(
    const std::filesystem::path& dir, std::string_view key);

// Deletes the entry file of `key` (a link itself, not its target) and flushes
// the directory, so a removal reported as done survives a power loss; success
// also when there is none, after the same flush (the retry of a removal whose
// flush failed). A failed flush answers "the queue entry is gone, but its
// removal may not survive a power loss: {e}"; a failed deletion "could not
// remove the queue entry: {e}".
[[nodiscard]] std::expected<void, std::string> remove(const std::filesystem::path& dir,
                                                      std::string_view key);

// Every entry whose file reads and decodes, sorted by key in byte order (stable).
[[nodiscard]] std::expected<std::vector<QueueEntry>, std::string> list(
    const std::filesystem::path& dir);

// `list`, narrowed to entries whose kind equals `kind` exactly when one is given.
[[nodiscard]] std::expected<std::vector<QueueEntry>, std::string> list_kind(
    const std::filesystem::path& dir, std::optional<std::string_view> kind);

// Counts the names ending in ".entry" whose metadata can be read (links not
// followed) and sums their sizes. Opens no entry file.
[[nodiscard]] std::expected<StoreStats, std::string> stats(const std::filesystem::path& dir);

}  // namespace tarvex::native_store

// The file-system side of a store: a queue directory only its owner may use,
// and private files whose bytes are on the storage medium before success.
//
// Every call goes through the platform's file-system layer: descriptors are
// close-on-exec, calls a signal interrupted are repeated (except mkdir, which
// is made once).
//
// Thread safety: any thread; the one shared state, the directories flushed
// and swept so far, is under a lock. `write_private` does not keep two writers
// of one path apart; `claim_temporary` does, across processes too.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/runtime/file_system.hpp"

namespace tarvex::native_store {

// An operating-system error: an error number, or a fixed text for a failure
// that has none; `text()` gives "strerror text (os error N)" or the fixed text.
using OsError = webshell::rt::FsError;

// Makes `dir` and its missing parents (0777 less the umask), flushing the
// parent of each directory it made, then sets `dir` itself to exactly 0700, on
// every call. The first call of a process for a directory also flushes the
// names of the directories that were there already, up the chain of those this
// user owns on that file system and the parent of the topmost of them, so a
// directory an earlier call made but could not flush is made durable before
// anything is stored in it. Only a failed flush of a directory this user owns
// and may read fails the call: one it may not read cannot be flushed by it, and
// one above its own is flushed where it can be. Messages: "could not create
// the queue directory: {e}", "could not restrict the queue directory: {e}".
[[nodiscard]] std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Creates or truncates `path` (0600 less the umask when created; an existing
// file keeps its bits), writes all of `bytes` and flushes the data to the
// storage medium. On failure the file stays with whatever was written.
[[nodiscard]] std::expected<void, OsError> write_private(const std::filesystem::path& path,
                                                         std::string_view bytes);

// Claims `partial`, the temporary file of one store in the queue directory
// `dir`: returns a fresh regular file that this call made there (0600 less the
// umask, exclusive, never through a link), holding its exclusive lock. The
// lock is held by the store until its entry is durable, and goes with the
// descriptor, and with the process when it dies. Whatever else stands at the
// name is dealt with first, under the queue directory's own lock, which every
// claim takes while it looks and makes:
// - the temporary file of a store under way (its lock is held), in this or
//   another process: the claim waits until that store is done, then looks
//   again, so stores of one key never overlap;
// - a temporary file no store is writing (left by a store that failed or was
//   killed), and anything that is not a regular file (a link, wherever it
//   points; a FIFO; a device): the name is removed, never opened for writing
//   nor followed, and a fresh file made.
// The first claim of a process for a queue directory also removes every
// leftover temporary file ("*.entry.partial") of other keys in it that no
// store is writing; what it cannot remove it leaves, with no error.
[[nodiscard]] std::expected<webshell::rt::Fd, OsError> claim_temporary(
    const std::filesystem::path& dir, const std::filesystem::path& partial);

// `write_private` on a file `claim_temporary` gave, with its bytes made as
// they are written: truncates it, writes each piece `next` gives until it gives an
// empty one, then flushes the data. A piece is written before the next is asked
// for, so only one piece need be in memory.
[[nodiscard]] std::expected<void, OsError> rewrite_private(
    const webshell::rt::Fd& file, const std::function<std::string_view()>& next);

}  // namespace tarvex::native_store

// The file-system side of a store: a queue directory only its owner may use,
// and private files whose bytes are on the storage medium before success.
//
// Every call goes through the platform's file-system layer: descriptors are
// close-on-exec, calls a signal interrupted are repeated (except mkdir, which
// is made once).
//
// Thread safety: any thread; the one shared state, the directories flushed so
// far, is under a lock. `write_private` does not keep two writers of one path
// apart; `lock_private` does, across processes too.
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
// user owns on that file system, so a directory an earlier call made but could
// not flush is made durable before anything is stored in it. Messages: "could
// not create the queue directory: {e}", "could not restrict the queue
// directory: {e}".
[[nodiscard]] std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Creates or truncates `path` (0600 less the umask when created; an existing
// file keeps its bits), writes all of `bytes` and flushes the data to the
// storage medium. On failure the file stays with whatever was written.
[[nodiscard]] std::expected<void, OsError> write_private(const std::filesystem::path& path,
                                                         std::string_view bytes);

// Opens `path` for writing (created 0600 less the umask when missing, not
// truncated) and takes its exclusive lock, waiting for a store in another
// thread or process that holds it. When the file that was locked is no longer
// the one under `path` (its store renamed it away meanwhile), it starts again
// with the file now there. The lock goes with the descriptor, and with the
// process when it dies.
[[nodiscard]] std::expected<webshell::rt::Fd, OsError> lock_private(
    const std::filesystem::path& path);

// `write_private` on a file `lock_private` opened, with its bytes made as they
// are written: truncates it, writes each piece `next` gives until it gives an
// empty one, then flushes the data. A piece is written before the next is asked
// for, so only one piece need be in memory.
[[nodiscard]] std::expected<void, OsError> rewrite_private(
    const webshell::rt::Fd& file, const std::function<std::string_view()>& next);

}  // namespace tarvex::native_store

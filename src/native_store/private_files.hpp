// The file-system side of a store: a queue directory only its owner may use,
// and private files whose bytes are on the storage medium before success.
//
// Every descriptor is opened close-on-exec; calls a signal interrupted are
// repeated (except mkdir, which is made once).
//
// Thread safety: no shared state; any thread. Two writers of one path are not
// kept apart here (see `put`).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvex::native_store {

// An operating-system error: an error number, or a fixed text for a failure
// that has none.
struct OsError {
    int code = 0;
    std::string_view fixed;  // used when `code` is 0

    // "strerror text (os error N)", or the fixed text.
    std::string text() const;
};

// Makes `dir` and its missing parents (0777 less the umask), then sets `dir`
// itself to exactly 0700, on every call. Messages: "could not create the queue
// directory: {e}", "could not restrict the queue directory: {e}".
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Creates or truncates `path` (0600 less the umask when created; an existing
// file keeps its bits), writes all of `bytes` and flushes the data to the
// storage medium. On failure the file stays with whatever was written.
std::expected<void, OsError> write_private(const std::filesystem::path& path,
                                           std::string_view bytes);

// Flushes the directory `dir` itself, so that names made or replaced in it
// survive a power loss.
std::expected<void, OsError> sync_dir(const std::filesystem::path& dir);

}  // namespace tarvex::native_store

// Whole-file writes that survive a crash: the bytes go to a temporary file in
// the target's folder, which is flushed and renamed over the target, and then
// the folder is flushed, so the file holds either its old or its new bytes.
//
// Thread safety: safe to call from any thread; two writers of one file race
// as two renames do (the last one wins, each file whole).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace webshell::modules::fs {

// `path` is a resolved path. A file already there keeps its permission bits;
// a new one gets 0666 less the process's umask. Errors name the path and
// carry the system's text.
[[nodiscard]] std::expected<void, std::string> write_whole_file(
    const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace webshell::modules::fs

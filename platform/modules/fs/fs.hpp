// The file-system module (identifier "fs"): writing files the page may write.
//
// Commands (page script calls them as "module:fs/<command>"):
//   write_file  {path, data}       -> null   (data: array of integers 0-255)
//   open        {path, append?}    -> a file handle (a positive integer)
//   write       {handle, data}     -> the number of bytes written
// `write_file` replaces the whole file durably: the bytes go to a temporary
// file in the same folder, which is flushed to disk and renamed over the
// target, and the folder is flushed too, so after a crash the file holds the
// old or the new bytes, never a mix. `open` opens a file for writing (created
// when missing, emptied unless `append`); `write` appends bytes at the
// handle's position. A handle belongs to the window that opened it and
// closes when that window's page is left or the window closes; at most
// `kMaxOpenHandles` are open at once.
//
// Path admission: a path is first resolved (it must be absolute; its folder
// is resolved through symbolic links, "." and ".."; its final name is taken
// literally and never followed when opened). It is admitted when no scope
// value forbids it and at least one allows it, the scope values being the
// module's run-time scope (files added with `allow_file`, each matching only
// itself) and the path patterns of the permissions that admitted the call.
// Any other path is refused with "forbidden path: <path> ..." naming the
// permission allow-write-file.
//
// Thread safety: commands may arrive on any thread, several at once; the
// run-time scope and the handle table are guarded by the module.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app/module.hpp"

namespace webshell::modules::fs {

inline constexpr std::size_t kMaxOpenHandles = 64;

// A new module, to be added with `App::add_module`.
[[nodiscard]] std::unique_ptr<app::Module> init();

// Adds exactly one file, literally (wildcard characters match only
// themselves), to the run-time scope of `module`, the file-system module in
// service. Fails when `module` is not a file-system module or the path cannot
// be resolved (not absolute, or its folder does not exist).
[[nodiscard]] std::expected<void, std::string> allow_file(app::Module& module,
                                                          std::string_view path);

}  // namespace webshell::modules::fs

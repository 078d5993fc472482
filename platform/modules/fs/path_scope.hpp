// Path resolution and scope matching of the file-system module.
//
// A requested path is resolved before it is matched, so that no ".." or
// symbolic link can lead from an admitted name to another file: the path
// must be absolute, its folder is resolved by the kernel (realpath) and its
// final name is kept as it is written. The final name itself is never
// followed: a whole-file write replaces it, and opening it refuses a
// symbolic link.
//
// Scope patterns (the "path" of a scope value) are a base-directory variable
// ("$APPDATA"), alone or followed by "/" and a rest in which "*" matches any
// run of characters other than "/" and "**" any run at all; an absolute path
// with such wildcards is accepted too. The run-time scope holds literal
// resolved paths, which match only themselves.
//
// Thread safety: pure functions; `BaseDirs` values are immutable.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/manifest.hpp"

namespace webshell::modules::fs {

// The resolved path, or why it cannot be resolved.
[[nodiscard]] std::expected<std::string, std::string> resolve_path(std::string_view path);

// Base directories by variable name without "$" ("APPDATA" -> "/home/u/...").
using BaseDirs = std::map<std::string, std::string, std::less<>>;

// The base directories of this user and application on Linux.
BaseDirs linux_base_dirs(std::string_view identifier, const std::string& data_dir,
                         const std::string& cache_dir);

// "*" matches a run without "/", "**" any run; every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the scope pattern matches the resolved path. A pattern with an
// unknown variable matches nothing.
bool pattern_matches(std::string_view pattern, std::string_view resolved, const BaseDirs& dirs);

// Admission of a resolved path: no denied value matches, and the run-time
// scope holds it or an allowed value matches. Scope values are maps with a
// text "path" (or plain texts); others match nothing.
bool admitted(std::string_view resolved, const std::set<std::string, std::less<>>& run_time,
              const std::vector<acl::Scopes>& scopes, const BaseDirs& dirs);

// The refusal text for a path that is not admitted, quoting it as requested.
std::string forbidden_path(std::string_view requested);

}  // namespace webshell::modules::fs

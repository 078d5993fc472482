// The application's own directories under the XDG base-directory rules.
//
// Thread safety: pure functions of their arguments; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace webshell::app {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// `$XDG_DATA_HOME/<identifier>`, else `$HOME/.local/share/<identifier>`. XDG
// variables that are empty or not absolute are ignored, as the rules say. An
// error when neither can be known or the identifier cannot name a directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(
    std::string_view identifier, const EnvLookup& env = process_env);
// `$XDG_CACHE_HOME/<identifier>`, else `$HOME/.cache/<identifier>`.
[[nodiscard]] std::expected<std::filesystem::path, std::string> cache_dir(
    std::string_view identifier, const EnvLookup& env = process_env);

}  // namespace webshell::app

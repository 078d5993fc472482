/*
 * Derives per-application data and cache directories from an environment lookup. The result is the
 * XDG variable plus the bundle identifier when that variable holds an absolute path, otherwise
 * HOME plus a fixed suffix and the identifier. Both public functions share base_dir and differ
 * only in the variable, the suffix and the wording of the error; process_env reads the real
 * process environment as one such lookup.
 */
#include "platform/app/data_dir.hpp"

#include <cstdlib>

namespace webshell::app {
namespace {

// Relative or empty values count as unset, so XDG_DATA_HOME="data" falls through to HOME.
std::optional<std::filesystem::path> absolute_var(const EnvLookup& env, std::string_view name) {
    std::optional<std::string> value = env(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

[[nodiscard]] std::expected<std::filesystem::path, std::string> base_dir(
    std::string_view identifier, const EnvLookup& env, std::string_view xdg_var,
    std::string_view home_suffix, std::string_view what) {
    // The identifier becomes a single path component, so a name that is empty, is a dot entry, or
    // holds a slash or NUL is refused.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos ||
        identifier.find('\0') != std::string_view::npos)
        return std::unexpected("the bundle identifier \"" + std::string(identifier) +
                               "\" cannot name a directory");
    if (auto xdg = absolute_var(env, xdg_var)) return *xdg / std::string(identifier);
    // Example: identifier "org.example.app", XDG_DATA_HOME unset and HOME "/home/u" give
    // "/home/u/.local/share/org.example.app".
    if (auto home = absolute_var(env, "HOME"))
        return *home / std::string(home_suffix) / std::string(identifier);
    return std::unexpected("unable to determine the application " + std::string(what) +
                           " directory: neither " + std::string(xdg_var) +
                           " nor HOME is set to an absolute path");
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier,
                                                           const EnvLookup& env) {
    return base_dir(identifier, env, "XDG_DATA_HOME", ".local/share", "data");
}

std::expected<std::filesystem::path, std::string> cache_dir(std::string_view identifier,
                                                            const EnvLookup& env) {
    return base_dir(identifier, env, "XDG_CACHE_HOME", ".cache", "cache");
}

}  // namespace webshell::app

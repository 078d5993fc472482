/*
 * Resolves requested paths and decides whether a resolved path is admitted by the scope values in
 * force. resolve_path has the kernel resolve the folder and keeps the final name literally.
 * linux_base_dirs builds the variable-to-directory map from GLib's user directories and the
 * application's own directories. pattern_matches expands a leading variable from that map and
 * hands the rest to glob_match, and admitted applies denials before the run-time set and the allow
 * values. Base directories are resolved like requested paths so that their prefixes compare as
 * plain text.
 */
#include "platform/modules/fs/path_scope.hpp"

#include <glib.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/runtime/os_error.hpp"

namespace webshell::modules::fs {

namespace {

std::optional<std::string> real_path(const std::string& path) {
    // realpath with a null buffer allocates its result, which must be released with free; the
    // unique_ptr does so on every return.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// A base directory resolved through its links when it exists, so that it
// compares with resolved paths.
std::string canonical_dir(const std::string& dir) {
    if (auto real = real_path(dir)) return *real;
    return std::filesystem::path(dir).lexically_normal().string();
}

std::string join(const char* base, std::string_view rest) {
    // A null base gives an empty string, which put skips, leaving the variable undefined.
    if (!base) return {};
    std::string out(base);
    if (!rest.empty()) out.append("/").append(rest);
    return out;
}

}  // namespace

std::expected<std::string, std::string> resolve_path(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::unexpected("the path is not absolute");
    // realpath reads a C string, so an embedded NUL would make it resolve a shorter path than the
    // one later matched.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected("the path holds a NUL character");
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = path.substr(slash + 1);
    // The final name is kept literally, so these are refused: "/a/b/.." would otherwise be matched
    // as a file named ".." inside /a/b.
    if (name.empty() || name == "." || name == "..")
        return std::unexpected("the path does not name a file");
    // The kernel resolves the folder: "a/link/../b" goes where the link
    // leads, which lexical normalisation would get wrong.
    const std::string folder = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
    std::unique_ptr<char, decltype(&::free)> real(::realpath(folder.c_str(), nullptr), &::free);
    if (!real) return std::unexpected("its folder cannot be resolved: " + rt::last_os_error_text());
    std::string out(real.get());
    // Avoids "//f" when the folder resolves to the root. With /tmp/x existing, "/tmp/x/../y.txt"
    // gives folder "/tmp" and result "/tmp/y.txt".
    if (out != "/") out += '/';
    out += name;
    return out;
}

BaseDirs linux_base_dirs(std::string_view identifier, const std::string& data_dir,
                         const std::string& cache_dir) {
    BaseDirs d;
    auto put = [&](const char* var, const std::string& dir) {
        // Empty directories are left out of the map, so patterns naming their variable match
        // nothing.
        if (!dir.empty()) d.emplace(var, canonical_dir(dir));
    };
    auto special = [](GUserDirectory which) {
        const char* dir = g_get_user_special_dir(which);
        return dir ? std::string(dir) : std::string();
    };
    const std::string config = g_get_user_config_dir();
    const std::string data = g_get_user_data_dir();
    put("APPCONFIG", join(config.c_str(), identifier));
    // APPDATA and APPLOCALDATA share data_dir, as DATA and LOCALDATA share the user data
    // directory, so either variable of a pair reaches the same files.
    put("APPDATA", data_dir);
    put("APPLOCALDATA", data_dir);
    put("APPCACHE", cache_dir);
    put("APPLOG", data_dir + "/logs");
    put("AUDIO", special(G_USER_DIRECTORY_MUSIC));
    put("CACHE", g_get_user_cache_dir());
    put("CONFIG", config);
    put("DATA", data);
    put("LOCALDATA", data);
    put("DESKTOP", special(G_USER_DIRECTORY_DESKTOP));
    put("DOCUMENT", special(G_USER_DIRECTORY_DOCUMENTS));
    put("DOWNLOAD", special(G_USER_DIRECTORY_DOWNLOAD));
    put("PICTURE", special(G_USER_DIRECTORY_PICTURES));
    put("PUBLIC", special(G_USER_DIRECTORY_PUBLIC_SHARE));
    put("TEMPLATE", special(G_USER_DIRECTORY_TEMPLATES));
    put("VIDEO", special(G_USER_DIRECTORY_VIDEOS));
    const char* bin_home = g_getenv("XDG_BIN_HOME");
    // XDG_BIN_HOME when it is set and not empty, otherwise ".local/bin" in the home directory.
    put("EXE",
        bin_home && *bin_home ? std::string(bin_home) : join(g_get_home_dir(), ".local/bin"));
    put("FONT", data + "/fonts");
    put("HOME", g_get_home_dir());
    // The folder holding the running executable; when /proc/self/exe cannot be resolved, RESOURCE
    // stays undefined.
    if (auto exe = real_path("/proc/self/exe"))
        put("RESOURCE", std::filesystem::path(*exe).parent_path().string());
    put("RUNTIME", g_get_user_runtime_dir());
    put("TEMP", g_get_tmp_dir());
    return d;
}

bool glob_match(std::string_view p, std::string_view t) {
    // Literal characters are matched in a loop; each wildcard tries every
    // length it may take. Patterns come from manifests and hold few
    // wildcards, so the search stays small.
    while (!p.empty() && p.front() != '*') {
        if (t.empty() || t.front() != p.front()) return false;
        p.remove_prefix(1);
        t.remove_prefix(1);
    }
    if (p.empty()) return t.empty();
    // Whether the wildcard is "**" is read from the second character before the run of stars is
    // stripped.
    const bool deep = p.size() > 1 && p[1] == '*';
    while (!p.empty() && p.front() == '*') p.remove_prefix(1);  // "***" is "**"
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (glob_match(p, t.substr(i))) return true;
        if (i < t.size() && t[i] == '/' && !deep) return false;
    }
    return false;
}

bool pattern_matches(std::string_view pattern, std::string_view resolved, const BaseDirs& dirs) {
    if (pattern.starts_with('$')) {
        // find gives npos for a bare variable, so end becomes the pattern's length and the rest is
        // empty.
        const std::size_t end = std::min(pattern.find('/'), pattern.size());
        auto dir = dirs.find(pattern.substr(1, end - 1));
        if (dir == dirs.end()) return false;
        // The base directory compares literally; only the rest is a pattern.
        if (!resolved.starts_with(dir->second)) return false;
        return glob_match(pattern.substr(end), resolved.substr(dir->second.size()));
    }
    // Relative patterns match nothing.
    if (!pattern.starts_with('/')) return false;
    return glob_match(pattern, resolved);
}

namespace {

bool any_matches(const std::optional<std::vector<acl::ScopeValue>>& values,
                 std::string_view resolved, const BaseDirs& dirs) {
    if (!values) return false;
    for (const acl::ScopeValue& v : *values) {
        // A map contributes its "path" entry and any other value is tried as itself; values
        // without text are skipped.
        const acl::ScopeValue* path = v.as_map() ? v.find("path") : &v;
        const std::string* text = path ? path->as_text() : nullptr;
        if (text && pattern_matches(*text, resolved, dirs)) return true;
    }
    return false;
}

}  // namespace

bool admitted(std::string_view resolved, const std::set<std::string, std::less<>>& run_time,
              const std::vector<acl::Scopes>& scopes, const BaseDirs& dirs) {
    // Denials are checked first over every scope, so a denied path is refused even when the
    // run-time scope lists it.
    for (const acl::Scopes& s : scopes)
        if (any_matches(s.deny, resolved, dirs)) return false;
    // The transparent comparator lets the set be searched with the string_view directly; entries
    // match only as exact text.
    if (run_time.contains(resolved)) return true;
    for (const acl::Scopes& s : scopes)
        if (any_matches(s.allow, resolved, dirs)) return true;
    return false;
}

std::string forbidden_path(std::string_view requested) {
    // Quotes the path as the page wrote it, not as resolved.
    return "forbidden path: " + std::string(requested) +
           " (the permission allow-write-file reaches only files chosen in a save dialog during "
           "this run and paths of its scope)";
}

}  // namespace webshell::modules::fs

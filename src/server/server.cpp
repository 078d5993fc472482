#include "src/server/server.hpp"

#include <cstdlib>

#include "platform/text/utf8.hpp"

namespace tarvex::server {

namespace text = webshell::text;

namespace {

// A candidate counts when it holds something other than white space.
std::optional<std::string_view> counting(Candidate candidate) {
    if (!candidate || !text::is_valid(*candidate)) return std::nullopt;
    std::string_view trimmed = text::trim_white_space(*candidate);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// "localhost", "127.0.0.1", "[::1]" or a host ending in ".localhost", compared
// exactly on the host as the parser wrote it.
bool is_this_machine(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" ||
           host.ends_with(".localhost");
}

}  // namespace

std::string_view builtin_address() {
    return TARVEX_DEFAULT_SERVER_URL;
}

Result current() {
    // An unset variable and one whose value is not valid Unicode both count as absent.
    const char* value = std::getenv("TARVEX_URL");
    Candidate configured;
    if (value != nullptr && text::is_valid(value)) configured = std::string_view(value);
    return resolve(configured, std::nullopt);
}

Result resolve(Candidate configured, Candidate fallback) {
    return resolve_with(configured, fallback, true);
}

Result resolve_with(Candidate configured, Candidate fallback, bool allow_emulator_host) {
    // Choose the first candidate that counts, trimmed; the built-in address last.
    std::optional<std::string_view> chosen = counting(configured);
    if (!chosen) chosen = counting(fallback);
    const std::string_view value = chosen ? *chosen : text::trim_white_space(builtin_address());

    auto parsed = webshell::url::parse(value);
    if (!parsed) {
        return std::unexpected("TARVEX_URL is not a URL: " + std::string(value) + " (" +
                               std::string(parsed.error().description()) + ")");
    }
    const std::string_view scheme = parsed->scheme();
    const std::string_view host = parsed->host().value_or("");
    if (scheme == "https") return std::move(*parsed);
    if (scheme == "http") {
        if (is_this_machine(host)) return std::move(*parsed);
        if (allow_emulator_host && host == "10.0.2.2") return std::move(*parsed);
        return std::unexpected("TARVEX_URL must be https unless it is this machine: " +
                               std::string(value));
    }
    return std::unexpected("TARVEX_URL must be http(s), not " + std::string(scheme) + ": " +
                           std::string(value));
}

std::string capability_pattern(const webshell::url::Url& address) {
    return address.origin().serialize() + "/*";
}

}  // namespace tarvex::server

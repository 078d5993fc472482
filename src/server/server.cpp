#include "src/server/server.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>

namespace tarvex::server {

namespace {

bool is_white_space(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
}

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (text.size() != static_cast<std::size_t>(length)) return false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

// `text` without the white space at both ends; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto start = static_cast<std::int32_t>(0);
    auto end = static_cast<std::int32_t>(text.size());
    while (start < end) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (!is_white_space(c)) break;
        start = next;
    }
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, start, prev, c);
        if (!is_white_space(c)) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// A candidate counts when it holds something other than white space.
std::optional<std::string_view> counting(Candidate candidate) {
    if (!candidate || !is_valid_utf8(*candidate)) return std::nullopt;
    std::string_view trimmed = trim_white_space(*candidate);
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
    if (value != nullptr && is_valid_utf8(value)) configured = std::string_view(value);
    return resolve(configured, std::nullopt);
}

Result resolve(Candidate configured, Candidate fallback) {
    return resolve_with(configured, fallback, true);
}

Result resolve_with(Candidate configured, Candidate fallback, bool allow_emulator_host) {
    // Choose the first candidate that counts, trimmed; the built-in address last.
    std::optional<std::string_view> chosen = counting(configured);
    if (!chosen) chosen = counting(fallback);
    const std::string_view value = chosen ? *chosen : trim_white_space(builtin_address());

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

// Which TARVEX server the shell opens.
//
// The address comes from the environment variable TARVEX_URL, else from a
// second candidate (the shell passes none), else from the built-in address
// fixed at build time. Plain http is accepted only for this machine
// ("localhost", a host ending in ".localhost", "127.0.0.1", "[::1]") and, when
// allowed, the emulator host "10.0.2.2". A refused value gives a message that
// starts with "TARVEX_URL" and quotes the trimmed value.
//
// Thread safety: `current` reads the process environment; the other functions
// are pure and may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace tarvex::server {

// The accepted address (scheme http or https, a non-empty host), or the
// message that says why the chosen value was refused.
using Result = std::expected<webshell::url::Url, std::string>;

// An optional text. A candidate that is absent, not valid UTF-8, empty, or only
// white space (Unicode White_Space) does not count.
using Candidate = std::optional<std::string_view>;

// The built-in server address: https, scheme and host only.
std::string_view builtin_address();

// `resolve` of the current value of TARVEX_URL (read at each call) and no fallback.
[[nodiscard]] Result current();

// `resolve_with` with the emulator host allowed.
[[nodiscard]] Result resolve(Candidate configured, Candidate fallback);

// Chooses `configured`, else `fallback`, else the built-in address; trims white
// space from both ends, parses the value as an absolute URL and applies the
// scheme rules.
[[nodiscard]] Result resolve_with(Candidate configured, Candidate fallback,
                                  bool allow_emulator_host);

// The remote URL pattern that grants the address's origin: the origin's ASCII
// serialisation followed by "/*" ("https://example.org/*",
// "http://[::1]:8080/*"). Path, query and fragment play no part.
std::string capability_pattern(const webshell::url::Url& address);

}  // namespace tarvex::server

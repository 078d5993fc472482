// Serving a request for a built-in page from the application's assets.
//
// Thread safety: pure apart from the nonces' random source; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/context.hpp"

namespace webshell::app {

// The lookup key of a request path: query and fragment cut off, one trailing
// "/" dropped, percent-escapes decoded (invalid UTF-8 replaced by U+FFFD), an
// empty path read as "index.html", and exactly one leading "/".
std::string asset_key(std::string_view request_path);

struct ServedAsset {
    std::string key;           // the key that answered
    std::string content_type;  // "text/html; charset=utf-8", ...
    std::vector<std::uint8_t> body;
    // The completed policy for ".html" pages when one is configured.
    std::optional<std::string> csp;
};

// Answers a request path: the key, then the key + ".html", then the key +
// "/index.html", then "/index.html". For a ".html" page the nonce
// placeholders are replaced and the configured policy completed with the
// nonces and the page's hashes (unless the configuration turns the
// completion off). An error when no candidate exists.
[[nodiscard]] std::expected<ServedAsset, std::string> serve_asset(const Assets& assets,
                                                                  const SecurityConfig& security,
                                                                  std::string_view request_path);

}  // namespace webshell::app

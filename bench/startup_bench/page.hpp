// The page both start-up programs load.
#pragma once

#include <string>

namespace startup_bench {

// Returns the same text on every call: a fixed head with one inline style block, then 60 numbered
// paragraphs.
inline std::string page() {
    std::string text =
        "<!doctype html><html><head><meta charset=utf-8><title>start</title>"
        "<style nonce=\"__WEBSHELL_STYLE_NONCE__\">body{font:16px sans-serif;margin:2em}</style>"
        "</head><body><h1>Start-up</h1>";
    for (int i = 0; i < 60; ++i)
        text += "<p>Paragraph " + std::to_string(i) +
                " of the page whose load ends the measured start-up.</p>";
    return text + "</body></html>";
}

// The policy for the platform program; 'unsafe-inline' in style-src lets the page's inline style
// block apply.
inline constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

}  // namespace startup_bench

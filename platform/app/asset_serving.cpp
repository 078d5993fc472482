/*
 * Turns a request path into a lookup key and answers it from the application's assets, trying four
 * candidate keys in turn. An HTML page is turned into text, its script and style nonce
 * placeholders are filled, and the configured policy is completed with those nonces and the page's
 * hashes from the same Assets object. Any other type goes out with the bytes get_page returned.
 * The content type comes from the candidate that answered, not from the requested path.
 */
#include "platform/app/asset_serving.hpp"

#include <array>

#include "platform/app/csp.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/percent.hpp"

namespace webshell::app {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Matches by suffix in table order, and the first match wins; ".htm" cannot shadow ".html" because
// ".html" does not end with ".htm". The match is case-sensitive, so "/LOGO.PNG" falls through to
// the octet-stream default.
std::string content_type_for(std::string_view key) {
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr std::array<Entry, 14> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const Entry& e : kTypes)
        if (ends_with(key, e.ext)) return std::string(e.type);
    return "application/octet-stream";
}

}  // namespace

// Example: "/docs/%20a/?x=1#top" loses its query to give "/docs/%20a/", then its trailing slash to
// give "/docs/%20a", and decodes to the key "/docs/ a". Leading slashes are stripped after
// decoding, so "//x" and "/%2Fx" both become "/x", while "" and "/" become "/index.html".
std::string asset_key(std::string_view request_path) {
    std::string_view path = request_path;
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);
    // Only one trailing slash goes, and this happens before decoding, so "/a//" keeps a slash and
    // an escaped "%2F" at the end survives.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = text::replace_invalid(url::percent_decode(path));
    std::string_view rest = decoded;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) rest = "index.html";
    return "/" + std::string(rest);
}

std::expected<ServedAsset, std::string> serve_asset(const Assets& assets,
                                                    const SecurityConfig& security,
                                                    std::string_view request_path) {
    std::string key = asset_key(request_path);
    // The last candidate answers any path whose other candidates are missing with the root page,
    // so the error at the end means "/index.html" itself is absent.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const std::string& candidate : candidates) {
        std::optional<std::vector<std::uint8_t>> page = assets.get_page(candidate);
        if (!page) continue;
        ServedAsset served;
        served.key = candidate;
        served.content_type = content_type_for(candidate);
        if (!ends_with(candidate, ".html")) {
            served.body = std::move(*page);
            return served;
        }
        // The page goes through replace_invalid before the placeholder search, so the body sent is
        // this processed text, not the stored bytes.
        std::string text = webshell::text::replace_invalid(
            std::string_view(reinterpret_cast<const char*>(page->data()), page->size()));
        // Without a configured policy no placeholder is replaced and served.csp stays empty.
        if (security.csp) {
            // On this branch the policy goes out verbatim and the placeholders stay in the page
            // unreplaced.
            if (security.dangerous_disable_asset_csp_modification) {
                served.csp = *security.csp;
            } else {
                // Each occurrence gets its own nonce, so two script tags carrying the placeholder
                // yield two 'nonce-N' sources.
                std::vector<std::uint64_t> script_nonces =
                    csp::replace_placeholder(text, csp::kScriptNoncePlaceholder);
                std::vector<std::uint64_t> style_nonces =
                    csp::replace_placeholder(text, csp::kStyleNoncePlaceholder);
                std::vector<PolicyHash> hashes = assets.hashes_for(candidate);
                served.csp =
                    csp::complete_policy(*security.csp, script_nonces, style_nonces, hashes);
            }
        }
        served.body.assign(text.begin(), text.end());
        return served;
    }
    // The error names the derived key, not the raw request path.
    return std::unexpected("asset not found: " + key);
}

}  // namespace webshell::app

/*
 * Fills nonce placeholders in a page with fresh random numbers and rewrites a semicolon-separated
 * policy so that its script-src and style-src directives admit those nonces and the page's hashes.
 * complete_policy splits the policy, extends or appends the two directives through extend, and
 * rejoins them with "; ". trim, directive_name and has_source all treat space, tab, newline,
 * carriage return and form feed as separators.
 */
#include "platform/app/csp.hpp"

#include <sys/random.h>

#include <cstring>

#include "platform/runtime/fatal.hpp"
#include "platform/runtime/file_system.hpp"
#include "platform/runtime/os_error.hpp"

namespace webshell::app::csp {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                          s.front() == '\r' || s.front() == '\f'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                          s.back() == '\r' || s.back() == '\f'))
        s.remove_suffix(1);
    return s;
}

std::string_view directive_name(std::string_view directive) {
    auto end = directive.find_first_of(" \t\n\r\f");
    return directive.substr(0, end);
}

// Skips the directive's name, then compares each whitespace-separated source exactly, so 'self' is
// found in "script-src 'self' x" but not in "script-src 'SELF'" or in a directive that has only a
// name.
bool has_source(std::string_view directive, std::string_view source) {
    std::string_view rest = directive.substr(directive_name(directive).size());
    while (true) {
        rest = trim(rest);
        if (rest.empty()) return false;
        auto end = rest.find_first_of(" \t\n\r\f");
        if (rest.substr(0, end) == source) return true;
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end);
    }
}

// 'self' is added only when something else is added, so a directive with no nonces or hashes keeps
// its exact text. Example: "script-src https:" with nonce 7 and hash h becomes "script-src https:
// 'self' 'nonce-7' h".
void extend(std::string& directive, std::span<const std::uint64_t> nonces,
            const std::vector<std::string_view>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    if (!has_source(directive, "'self'")) directive += " 'self'";
    for (std::uint64_t n : nonces) directive += " 'nonce-" + std::to_string(n) + "'";
    for (std::string_view h : hashes) {
        directive += ' ';
        directive += h;
    }
}

}  // namespace

std::uint64_t random_nonce() {
    std::uint64_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so the loop requests the remainder until all
    // eight bytes are set; any negative result after rt::retry_eintr ends the process.
    while (filled < sizeof value) {
        const ssize_t n =
            rt::retry_eintr([&] { return ::getrandom(out + filled, sizeof value - filled, 0); });
        if (n < 0) {
            rt::fatal("unable to read the system's random source: " + rt::last_os_error_text());
        }
        filled += static_cast<std::size_t>(n);
    }
    return value;
}

std::vector<std::uint64_t> replace_placeholder(std::string& text, std::string_view placeholder) {
    std::vector<std::uint64_t> nonces;
    // An empty placeholder would match at every position and keep inserting nonces without end.
    if (placeholder.empty()) return nonces;
    std::size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
        std::uint64_t nonce = random_nonce();
        std::string digits = std::to_string(nonce);
        text.replace(pos, placeholder.size(), digits);
        // The search resumes after the inserted digits, so digits are never read as part of a new
        // placeholder.
        pos += digits.size();
        nonces.push_back(nonce);
    }
    return nonces;
}

std::string complete_policy(std::string_view policy, std::span<const std::uint64_t> script_nonces,
                            std::span<const std::uint64_t> style_nonces,
                            std::span<const PolicyHash> hashes) {
    std::vector<std::string_view> script_hashes, style_hashes;
    for (const PolicyHash& h : hashes)
        (h.kind == HashKind::Script ? script_hashes : style_hashes).push_back(h.source);

    std::vector<std::string> directives;
    std::size_t start = 0;
    // Using <= lets an empty policy or one ending in ';' reach its last piece. Empty pieces are
    // dropped, so "default-src 'none';; " yields one directive, and the output always uses "; " as
    // the separator.
    while (start <= policy.size()) {
        auto semi = policy.find(';', start);
        std::string_view part = trim(policy.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (!part.empty()) directives.emplace_back(part);
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }

    // Only the first directive with an exactly matching name is extended; a later duplicate stays
    // as written. A missing directive is appended: "default-src 'none'" with script nonce 5
    // becomes "default-src 'none'; script-src 'self' 'nonce-5'".
    auto complete = [&](std::string_view name, std::span<const std::uint64_t> nonces,
                        const std::vector<std::string_view>& hs) {
        if (nonces.empty() && hs.empty()) return;
        for (std::string& d : directives) {
            if (directive_name(d) == name) {
                extend(d, nonces, hs);
                return;
            }
        }
        std::string d(name);
        extend(d, nonces, hs);
        directives.push_back(std::move(d));
    };
    complete("script-src", script_nonces, script_hashes);
    complete("style-src", style_nonces, style_hashes);

    std::string out;
    for (std::size_t i = 0; i < directives.size(); ++i) {
        if (i) out += "; ";
        out += directives[i];
    }
    return out;
}

}  // namespace webshell::app::csp

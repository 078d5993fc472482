/*
 * Parses semantic version text into a SemVer's three numbers and its pre-release and build
 * identifier lists, and writes a SemVer back as text. SemVer::parse cuts off the build part at the
 * first '+', then the pre-release part at the first '-'. It checks the dotted core with
 * parse_number and each suffix with parse_identifiers. Every error comes back as one message that
 * quotes the whole input.
 */
#include <charconv>
#include <string>
#include <string_view>

#include "platform/app/context.hpp"

namespace webshell::app {
namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

[[nodiscard]] std::expected<std::uint64_t, std::string> parse_number(std::string_view part,
                                                                     std::string_view what) {
    if (!all_digits(part)) return std::unexpected(std::string(what) + " is not a number");
    // A lone "0" passes, while "07" and any longer part that starts with zero fail.
    if (part.size() > 1 && part[0] == '0')
        return std::unexpected(std::string(what) + " has a leading zero");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // A value above the 64-bit maximum, such as 18446744073709551616, makes from_chars report out
    // of range, which becomes "too large".
    if (ec != std::errc() || end != part.data() + part.size())
        return std::unexpected(std::string(what) + " is too large");
    return value;
}

// Splits dot-separated identifiers; each must be non-empty and of
// [0-9A-Za-z-]; numeric pre-release identifiers carry no leading zero.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_identifiers(
    std::string_view text, bool pre_release) {
    std::vector<std::string> out;
    std::string_view what = pre_release ? "pre-release identifier" : "build identifier";
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // With no further dot the identifier runs to the end, so "rc..1" or a trailing dot gives
        // an empty identifier and an error.
        std::string_view id = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return std::unexpected("empty " + std::string(what));
        for (char c : id)
            if (!is_ident_char(c))
                return std::unexpected("invalid character in " + std::string(what) + " \"" +
                                       std::string(id) + "\"");
        // Only numeric pre-release identifiers are checked here: "rc.01" fails, while build "001"
        // and pre-release "0a" pass.
        if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
            return std::unexpected("numeric pre-release identifier \"" + std::string(id) +
                                   "\" has a leading zero");
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    auto fail = [&](std::string reason) -> std::expected<SemVer, std::string> {
        return std::unexpected("invalid semantic version \"" + std::string(text) + "\": " + reason);
    };
    std::string_view rest = text;
    std::string_view build_text, pre_text;
    bool has_build = false, has_pre = false;
    // Cutting off the build part first means a '-' inside it never starts a pre-release:
    // "1.0.0+a-b" has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build_text = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    // The numbers hold no dashes, so the first '-' ends the core and later dashes stay in the
    // pre-release: "1.0.0-x-y" gives ["x-y"].
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre_text = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if (i < 2) {
            if (dot == std::string_view::npos) return fail("expected major.minor.patch");
            parts[i] = rest.substr(0, dot);
            rest = rest.substr(dot + 1);
        } else {
            if (dot != std::string_view::npos) return fail("expected major.minor.patch");
            parts[i] = rest;
        }
    }
    SemVer v;
    static constexpr std::string_view kNames[3] = {"major version", "minor version",
                                                   "patch version"};
    std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto n = parse_number(parts[i], kNames[i]);
        if (!n) return fail(n.error());
        *fields[i] = *n;
    }
    // A present but empty suffix, as in "1.0.0-", still reaches parse_identifiers and fails there
    // as an empty identifier.
    if (has_pre) {
        auto ids = parse_identifiers(pre_text, true);
        if (!ids) return fail(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build_text, false);
        if (!ids) return fail(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

// "1.2.3-rc.1+b.5", once parsed, is written back the same; an empty list adds no '-' or '+'.
std::string SemVer::text() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    auto join = [&](char lead, const std::vector<std::string>& ids) {
        if (ids.empty()) return;
        out += lead;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i) out += '.';
            out += ids[i];
        }
    };
    join('-', pre);
    join('+', build);
    return out;
}

}  // namespace webshell::app

// Host parsing and percent-encoding shared by the URL parser (internal).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/url/url.hpp"

namespace webshell::url::detail {

// The percent-encode sets of the standard, smallest first; each one holds the
// previous one. Every byte of a non-ASCII code point is in every set.
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
};

bool in_encode_set(EncodeSet set, unsigned char byte);

// Appends `byte`, percent-encoded ("%XX", upper-case hex) when it is in `set`.
inline void append_encoded(std::string& out, unsigned char byte, EncodeSet set) {
    if (in_encode_set(set, byte)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out.push_back('%');
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    } else {
        out.push_back(static_cast<char>(byte));
    }
}

struct ParsedHost {
    HostKind kind;
    std::string text;  // serialised form
};

// The host parser: `input` is the host text of the URL (UTF-8); `is_opaque` is
// true for a non-special URL.
[[nodiscard]] std::expected<ParsedHost, ParseError::Kind> parse_host(std::string_view input,
                                                                     bool is_opaque);

}  // namespace webshell::url::detail

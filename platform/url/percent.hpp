// Percent-decoding, for every facility that reads a URL's components:
// https://url.spec.whatwg.org/#percent-decode
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace webshell::url {

// The value of an ASCII hex digit, or -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of `input` with each "%" followed by two ASCII hex digits
// replaced by the byte they name; any other "%" stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view input);

}  // namespace webshell::url

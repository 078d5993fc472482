#include "platform/url/percent.hpp"

namespace webshell::url {

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
    // 1. Let output be an empty byte sequence.
    std::string output;
    output.reserve(input.size());
    // 2. For each byte byte in input:
    for (std::size_t i = 0; i < input.size(); ++i) {
        // 2.1. If byte is not 0x25 (%), then append byte to output.
        // 2.2. Otherwise, if byte is 0x25 (%) and the next two bytes after byte
        // in input are not in the ranges 0x30 (0) to 0x39 (9), 0x41 (A) to 0x46
        // (F), and 0x61 (a) to 0x66 (f), all inclusive, append byte to output.
        const int hi = input[i] == '%' && i + 2 < input.size() ? hex_digit_value(input[i + 1]) : -1;
        const int lo = hi < 0 ? -1 : hex_digit_value(input[i + 2]);
        if (lo < 0) {
            output.push_back(input[i]);
            continue;
        }
        // 2.3. Otherwise: let bytePoint be the two bytes after byte in input,
        // decoded, and then interpreted as hexadecimal number; append a byte
        // whose value is bytePoint to output; skip the next two bytes in input.
        output.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // 3. Return output.
    return output;
}

}  // namespace webshell::url

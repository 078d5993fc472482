// libFuzzer target for the entry reader's payload paths: every path this CPU
// runs must give what the portable path gives, the same entry or the same
// error text, both for the input as an entry text and for the input as the
// content of a payload array (so that long runs of elements are common).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/native_store/entry_reader.hpp"

namespace {

using namespace tarvex::native_store;

void compare_paths(std::string_view text) {
    const auto want = decode_entry_using(text, PayloadPath::Portable);
    for (PayloadPath path : kPayloadPaths) {
        if (!path_supported(path)) continue;
        const auto got = decode_entry_using(text, path);
        if (got.has_value() != want.has_value()) std::abort();
        if (want ? !(*got == *want) : got.error() != want.error()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    compare_paths(input);
    std::string wrapped = R"({"key":"k","kind":"x","payload":[)";
    wrapped.append(input);
    wrapped += "]}";
    compare_paths(wrapped);
    return 0;
}

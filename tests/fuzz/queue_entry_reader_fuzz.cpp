// libFuzzer target for the queue's entry reader: any input must be refused or
// accepted without a crash or a leak, and what is accepted must re-encode to a
// text that reads back as the same entry, and encode to the same text again;
// the kind read alone must be the decoded entry's kind.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/native_store/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvex::native_store;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entry = decode_entry(text);
    const auto kind = entry_kind(text);
    if (!entry) return 0;
    if (!kind || *kind != entry->kind) std::abort();
    const std::string encoded = encode_entry(*entry);
    auto again = decode_entry(encoded);
    if (!again || !(*again == *entry)) std::abort();
    if (encode_entry(*again) != encoded) std::abort();
    return 0;
}

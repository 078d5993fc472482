// The files of grants/, embedded in the program when it is built
// (tools/embed_grants), in file-name order.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvex::shell {

struct GrantFile {
    std::string_view name;  // file name, e.g. "local.capability"
    std::string_view text;
};

extern const GrantFile kGrantFiles[];
extern const std::size_t kGrantFileCount;

}  // namespace tarvex::shell

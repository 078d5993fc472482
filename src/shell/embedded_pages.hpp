// Tables written when the program is built by tools/pagegen from frontend/.
#pragma once

#include <span>

#include "src/shell/assets.hpp"

namespace tarvex::shell::embedded {

// "/index.html" (the launcher) and "/probe.html" (the capability probe).
std::span<const AssetContainer::Page> pages();
// One Script hash per inline script element of each page, in document order.
std::span<const AssetContainer::PageHashes> page_hashes();

}  // namespace tarvex::shell::embedded

// The asset container: the built-in pages as Brotli streams, with the
// policy hashes of their inline scripts.
//
// Thread safety: immutable; every operation may run on any thread at the same
// time, and each get_page call decodes into a buffer of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app/context.hpp"

namespace tarvex::shell {

class AssetContainer final : public webshell::app::Assets {
  public:
    struct Page {
        std::string_view path;                 // exact, begins with "/"
        std::span<const std::uint8_t> stored;  // one complete Brotli stream
    };
    struct PageHashes {
        std::string_view path;
        std::span<const webshell::app::PolicyHash> hashes;
    };

    // All three tables refer to data that outlives the container.
    constexpr AssetContainer(std::span<const Page> pages,
                             std::span<const webshell::app::PolicyHash> global_hashes,
                             std::span<const PageHashes> page_hashes) noexcept
        : pages_(pages), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

    // The pages compiled into the program; nothing is decoded or copied.
    static AssetContainer built_in() noexcept;

    // The decoded page, decoded afresh on every call; nullopt for a path
    // without an entry and for a stream that does not decode.
    std::optional<std::vector<std::uint8_t>> get_page(std::string_view path) const override;
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> stored_pages()
        const override;
    // The global hashes, then the page's own (none for a path without an entry).
    std::vector<webshell::app::PolicyHash> hashes_for(std::string_view path) const override;

  private:
    std::span<const Page> pages_;
    std::span<const webshell::app::PolicyHash> global_hashes_;
    std::span<const PageHashes> page_hashes_;
};

// Decodes one complete Brotli stream into a fresh buffer; nullopt when the
// stream is malformed, truncated or followed by other bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

}  // namespace tarvex::shell

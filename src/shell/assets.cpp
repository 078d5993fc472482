/*
 * Serves the built-in pages, which are stored as Brotli streams. `get_page` finds a page by its
 * exact path and decodes it afresh with `brotli_decode`. `stored_pages` hands out the compressed
 * bytes unchanged. `hashes_for` gathers policy hashes. The container holds only spans over tables
 * that outlive it, so nothing is copied until a page is decoded.
 */
#include "src/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "src/shell/embedded_pages.hpp"

namespace tarvex::shell {

// The global hash table is empty, so `hashes_for` on the built-in container yields only each
// page's own hashes.
AssetContainer AssetContainer::built_in() noexcept {
    return AssetContainer(embedded::pages(), {}, embedded::page_hashes());
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    // Start at the stored length; pages compress well, so the buffer grows.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stored.size(), 64));
    std::size_t written = 0;
    const std::uint8_t* next_in = stored.data();
    std::size_t avail_in = stored.size();
    for (;;) {
        std::uint8_t* next_out = out.data() + written;
        std::size_t avail_out = out.size() - written;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder advances `next_out` itself, so the count is recomputed from the space left.
        // For example, a 128-byte buffer with 28 bytes free gives 100 written.
        written = out.size() - avail_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // One complete stream and nothing after it.
                if (avail_in != 0) return std::nullopt;
                out.resize(written);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The decoder keeps its place between calls. After doubling, the next pass
                // recomputes both pointers from `written`, because the resize may move the buffer.
                out.resize(out.size() * 2);
                break;
            // The whole stream was given at once, so running out of input before the end means the
            // stream is cut short.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

// This is a linear scan, and the first row whose path matches exactly is the one decoded.
std::optional<std::vector<std::uint8_t>> AssetContainer::get_page(std::string_view path) const {
    for (const Page& page : pages_)
        if (page.path == path) return brotli_decode(page.stored);
    return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>>
AssetContainer::stored_pages() const {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
    out.reserve(pages_.size());
    for (const Page& page : pages_) out.emplace_back(page.path, page.stored);
    return out;
}

std::vector<webshell::app::PolicyHash> AssetContainer::hashes_for(std::string_view path) const {
    // The global hashes come first. The hashes of every matching page row are then appended in
    // table order.
    std::vector<webshell::app::PolicyHash> out(global_hashes_.begin(), global_hashes_.end());
    for (const PageHashes& entry : page_hashes_)
        if (entry.path == path) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
    return out;
}

}  // namespace tarvex::shell

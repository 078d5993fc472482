#include <array>
#include <cstring>

#include "platform/json/writer.hpp"
#include "src/native_store/records.hpp"

namespace tarvex::native_store {

namespace {

// The payload array is the hot path (entries reach 40 MiB of payload, up to
// 160 MiB of text), so it is written straight into the output without a tree:
// every byte value has its digits and comma ready in a 4-byte cell, copied
// whole, and the output advances by the cell's real length.
struct ByteCells {
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> length{};
};

constexpr ByteCells make_cells() {
    ByteCells cells;
    for (int v = 0; v < 256; ++v) {
        auto& cell = cells.text[v];
        int n = 0;
        if (v >= 100) cell[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) cell[n++] = static_cast<char>('0' + v / 10 % 10);
        cell[n++] = static_cast<char>('0' + v % 10);
        cell[n++] = ',';
        cells.length[v] = static_cast<std::uint8_t>(n);
    }
    return cells;
}

constexpr ByteCells kCells = make_cells();

// A cell is always copied as 4 bytes, so the buffer keeps this much room after
// the last real byte.
constexpr std::size_t kSlack = 3;

// The length of the payload array's text, brackets included.
std::size_t payload_text_size(const std::vector<std::uint8_t>& payload) {
    if (payload.empty()) return 2;
    std::size_t n = 1;  // "[", and each element's comma; the last one becomes "]"
    for (std::uint8_t b : payload) n += 2u + (b >= 10) + (b >= 100);
    return n;
}

// Writes the payload array at `p`, which has room for `payload_text_size` +
// kSlack bytes. Returns the end of the array's text.
char* write_payload(char* p, const std::vector<std::uint8_t>& payload) {
    *p++ = '[';
    if (payload.empty()) {
        *p++ = ']';
        return p;
    }
    for (std::uint8_t b : payload) {
        std::memcpy(p, kCells.text[b].data(), 4);
        p += kCells.length[b];
    }
    p[-1] = ']';
    return p;
}

}  // namespace

void append_entry(std::string& out, const QueueEntry& entry) {
    webshell::json::Writer w(out);
    w.begin_object().key("key").string(entry.key).key("kind").string(entry.kind).key("payload");
    const std::size_t head = out.size();
    const std::size_t body = payload_text_size(entry.payload);
    // One allocation for the whole text; the bytes are written, never zeroed first.
    out.resize_and_overwrite(head + body + 1 + kSlack, [&](char* p, std::size_t) {
        return static_cast<std::size_t>(write_payload(p + head, entry.payload) - p);
    });
    w.end_object();
}

std::string encode_entry(const QueueEntry& entry) {
    std::string out;
    append_entry(out, entry);
    return out;
}

std::string encode_stats(const StoreStats& stats) {
    std::string out;
    webshell::json::Writer w(out);
    w.begin_object().key("entries").uint(stats.entries).key("bytes_used").uint(stats.bytes_used);
    w.end_object();
    return out;
}

}  // namespace tarvex::native_store

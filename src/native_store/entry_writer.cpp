#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "platform/json/writer.hpp"
#include "src/native_store/memory_hint.hpp"
#include "src/native_store/records.hpp"

namespace tarvex::native_store {

namespace {

// The payload array is the hot path (entries reach 40 MiB of payload, up to
// 160 MiB of text), so it is written straight into the output without a tree:
// every byte value has its digits and comma ready in the low 4 bytes of a cell
// (in memory order) and their count in the high 32 bits; two cells are joined
// and stored as one 8-byte word, and the output advances by their lengths.
constexpr std::array<std::uint64_t, 256> make_cells() {
    std::array<std::uint64_t, 256> cells{};
    for (unsigned v = 0; v < 256; ++v) {
        char digits[4] = {};
        unsigned n = 0;
        if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
        digits[n++] = static_cast<char>('0' + v % 10);
        digits[n++] = ',';
        std::uint64_t text = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const auto b = static_cast<std::uint64_t>(static_cast<unsigned char>(digits[i]));
            text |= std::endian::native == std::endian::little ? b << (8 * i) : b << (8 * (3 - i));
        }
        cells[v] = text | static_cast<std::uint64_t>(n) << 32;
    }
    return cells;
}

constexpr std::array<std::uint64_t, 256> kCells = make_cells();

// The joined word is always stored as 8 bytes, so the buffer keeps this much
// room after the last real byte.
constexpr std::size_t kSlack = 8;

// The most text the payload array takes after its "[": at most 4 bytes per
// element ("255,"), the last comma becoming "]"; an empty array's "]".
std::size_t payload_text_bound(const std::vector<std::uint8_t>& payload) {
    return payload.empty() ? 1 : 4 * payload.size();
}

// Writes "d," for each byte of [b, end) at `p`, which has room for 4 bytes per
// byte + kSlack. Returns the end of the text written.
char* write_cells_portable(char* p, const std::uint8_t* b, const std::uint8_t* end) {
    for (; end - b >= 2; b += 2) {
        const std::uint64_t c0 = kCells[b[0]], c1 = kCells[b[1]];
        const unsigned n0 = static_cast<unsigned>(c0 >> 32), n1 = static_cast<unsigned>(c1 >> 32);
        std::uint64_t w;
        if constexpr (std::endian::native == std::endian::little) {
            w = (c0 & 0xFFFFFFFFu) | (c1 & 0xFFFFFFFFu) << (8 * n0);
        } else {
            w = (c0 << 32) | ((c1 & 0xFFFFFFFFu) << (32 - 8 * n0));
        }
        std::memcpy(p, &w, 8);
        p += n0 + n1;
    }
    if (b != end) {
        const std::uint64_t c = kCells[*b];
        std::uint64_t w = c & 0xFFFFFFFFu;
        if constexpr (std::endian::native == std::endian::big) w <<= 32;
        std::memcpy(p, &w, 8);
        p += c >> 32;
    }
    return p;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// For 4 byte values, keyed by which are at least 10 (bits 0-3) and which at
// least 100 (bits 4-7): the shuffle that takes their texts out of 4 cells of
// "hto," (hundreds, tens, ones digit and comma), leaving out the leading
// digits they do not have, and the length of the result.
struct GroupTable {
    std::array<std::array<std::uint8_t, 16>, 256> order{};
    std::array<std::uint8_t, 256> length{};
};

constexpr GroupTable make_group_table() {
    GroupTable t;
    for (unsigned key = 0; key < 256; ++key) {
        unsigned n = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const bool tens = key & (1u << i), hundreds = key & (16u << i);
            if (hundreds) t.order[key][n++] = static_cast<std::uint8_t>(4 * i);
            if (tens || hundreds) t.order[key][n++] = static_cast<std::uint8_t>(4 * i + 1);
            t.order[key][n++] = static_cast<std::uint8_t>(4 * i + 2);
            t.order[key][n++] = static_cast<std::uint8_t>(4 * i + 3);
        }
        for (unsigned j = n; j < 16; ++j) t.order[key][j] = 0x80;
        t.length[key] = static_cast<std::uint8_t>(n);
    }
    return t;
}

constexpr GroupTable kGroups = make_group_table();

#define TARVEX_AVX2_TARGET __attribute__((target("avx2")))

// One group's text: its 4 cells shuffled, stored as 16 bytes (the room has
// kSlack past the text and a group's text is at least 8 bytes).
TARVEX_AVX2_TARGET inline char* store_group(char* p, __m128i cells, unsigned key) {
    const __m128i order =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kGroups.order[key].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(cells, order));
    return p + kGroups.length[key];
}

// The same as write_cells_portable, 16 bytes at a time: their digits in
// 16-bit lanes (by multiplications with the reciprocals of 10 and 100), made
// into cells of "hto," and cut to each value's text by a shuffle per 4 values.
TARVEX_AVX2_TARGET char* write_cells_avx2(char* p, const std::uint8_t* b, const std::uint8_t* end) {
    const __m128i nine = _mm_set1_epi8(9), ninety_nine = _mm_set1_epi8(99);
    const __m256i ten = _mm256_set1_epi16(10);
    const __m256i zeros = _mm256_set1_epi16(0x3030);       // "00"
    const __m256i zero_comma = _mm256_set1_epi16(0x2C30);  // "0,"
    for (; end - b >= 16; b += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        const __m256i v = _mm256_cvtepu8_epi16(bytes);
        const __m256i q10 = _mm256_mulhi_epu16(v, _mm256_set1_epi16(6554));  // v / 10
        const __m256i h = _mm256_mulhi_epu16(v, _mm256_set1_epi16(656));     // v / 100
        const __m256i o = _mm256_sub_epi16(v, _mm256_mullo_epi16(q10, ten));
        const __m256i t = _mm256_sub_epi16(q10, _mm256_mullo_epi16(h, ten));
        const __m256i ht = _mm256_add_epi16(_mm256_or_si256(h, _mm256_slli_epi16(t, 8)), zeros);
        const __m256i oc = _mm256_add_epi16(o, zero_comma);
        // Cells of values 0-3 and 8-11, then 4-7 and 12-15.
        const __m256i low = _mm256_unpacklo_epi16(ht, oc), high = _mm256_unpackhi_epi16(ht, oc);
        // `max(x, 9) != 9` is `x > 9`, as bits per byte.
        const unsigned tens = ~static_cast<unsigned>(_mm_movemask_epi8(
                                  _mm_cmpeq_epi8(_mm_max_epu8(bytes, nine), nine))) &
                              0xFFFF;
        const unsigned hundreds = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                                      _mm_max_epu8(bytes, ninety_nine), ninety_nine))) &
                                  0xFFFF;
        const auto key = [&](unsigned group) {
            return (tens >> (4 * group) & 0xF) | (hundreds >> (4 * group) & 0xF) << 4;
        };
        p = store_group(p, _mm256_castsi256_si128(low), key(0));
        p = store_group(p, _mm256_castsi256_si128(high), key(1));
        p = store_group(p, _mm256_extracti128_si256(low, 1), key(2));
        p = store_group(p, _mm256_extracti128_si256(high, 1), key(3));
    }
    return write_cells_portable(p, b, end);
}

#undef TARVEX_AVX2_TARGET

#endif

using CellWriter = char* (*)(char*, const std::uint8_t*, const std::uint8_t*);

CellWriter chosen_cell_writer() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx2")) return write_cells_avx2;
#endif
    return write_cells_portable;
}

char* write_cells(char* p, const std::uint8_t* b, const std::uint8_t* end) {
    static const CellWriter kWriter = chosen_cell_writer();
    return kWriter(p, b, end);
}

// The entry text up to the payload array's opening bracket.
void append_head(std::string& out, const QueueEntry& entry) {
    webshell::json::Writer w(out);
    w.begin_object().key("key").string(entry.key).key("kind").string(entry.kind).key("payload");
    out.push_back('[');
}

}  // namespace

void append_entry(std::string& out, const QueueEntry& entry) {
    append_head(out, entry);
    const std::size_t head = out.size();
    // One allocation for the whole text, sized from the upper bound and trimmed
    // to what is written: an exact size would cost a pass over the payload,
    // which for a large one is a second stream from memory. The bytes are
    // written, never zeroed first, and pages of the bound that the text does
    // not reach are never touched, so they take no memory.
    const std::size_t bound = head + payload_text_bound(entry.payload) + 1 + kSlack;
    out.resize_and_overwrite(bound, [&](char* p, std::size_t n) {
        prefer_huge_pages(p + head, n - head);
        const std::vector<std::uint8_t>& payload = entry.payload;
        char* q = p + head;
        if (payload.empty()) {
            *q++ = ']';
        } else {
            q = write_cells(q, payload.data(), payload.data() + payload.size());
            q[-1] = ']';
        }
        *q++ = '}';
        return static_cast<std::size_t>(q - p);
    });
}

std::string detail::payload_cells(const std::vector<std::uint8_t>& bytes, bool portable) {
    std::string out;
    out.resize_and_overwrite(4 * bytes.size() + kSlack, [&](char* p, std::size_t) {
        const std::uint8_t* b = bytes.data();
        const char* end = portable ? write_cells_portable(p, b, b + bytes.size())
                                   : write_cells(p, b, b + bytes.size());
        return static_cast<std::size_t>(end - p);
    });
    return out;
}

std::string encode_entry(const QueueEntry& entry) {
    std::string out;
    append_entry(out, entry);
    return out;
}

EntryPieces::EntryPieces(const QueueEntry& entry, std::size_t piece_bytes)
    : entry_(entry), piece_bytes_(piece_bytes) {
    append_head(buf_, entry);
    // Room for the largest piece `next` makes: the head or a full piece, one
    // more byte's text, the closing "]}" and the word stores' overrun. Every
    // piece fits it, so no later piece allocates.
    buf_.reserve(std::max(buf_.size(), piece_bytes_) + 4 + 2 + kSlack);
}

std::string_view EntryPieces::next() {
    if (finished_) return {};
    if (started_) buf_.clear();  // the first piece starts with the head already there
    started_ = true;
    const std::vector<std::uint8_t>& payload = entry_.payload;
    const std::size_t left = payload.size() - done_;
    const std::size_t room = buf_.size() < piece_bytes_ ? (piece_bytes_ - buf_.size()) / 4 : 0;
    const std::size_t n = std::min(left, std::max<std::size_t>(room, 1));
    const std::size_t used = buf_.size();
    buf_.resize_and_overwrite(buf_.capacity(), [&](char* p, std::size_t) {
        const std::uint8_t* from = payload.data() + done_;
        char* q = n == 0 ? p + used : write_cells(p + used, from, from + n);
        done_ += n;
        if (done_ == payload.size()) {
            // The last byte's comma closes the array; an empty array is "[]".
            if (payload.empty()) {
                *q++ = ']';
            } else {
                q[-1] = ']';
            }
            *q++ = '}';
            finished_ = true;
        }
        return static_cast<std::size_t>(q - p);
    });
    return buf_;
}

std::string encode_stats(const StoreStats& stats) {
    std::string out;
    webshell::json::Writer w(out);
    w.begin_object().key("entries").uint(stats.entries).key("bytes_used").uint(stats.bytes_used);
    w.end_object();
    return out;
}

}  // namespace tarvex::native_store

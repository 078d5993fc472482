// The entry reader's payload paths, shared with its tests and benchmarks.
//
// A payload array is decoded mostly in runs of whole elements ("17,250,3,")
// by a routine chosen once for the CPU at hand; whatever such a routine does
// not take (white space, the closing bracket, anything wrong) is left to the
// element-by-element code common to all paths. A run routine never decides a
// refusal: it stops before anything it does not accept, so every path gives
// the same entry, or the same error text, for every input. The portable path
// is the reference the others are tested against.
//
// Thread safety: everything here is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "src/native_store/records.hpp"

namespace tarvex::native_store {

enum class PayloadPath {
    Portable,  // 64-bit words, any CPU
    Avx2,      // x86-64 with AVX2
    Avx512,    // x86-64 with AVX-512 BW, VBMI and VBMI2
};

// Every path, the portable one first.
inline constexpr PayloadPath kPayloadPaths[] = {PayloadPath::Portable, PayloadPath::Avx2,
                                                PayloadPath::Avx512};

// Whether `path` runs on this CPU (the portable path always does).
bool path_supported(PayloadPath path);
// The path decode_entry uses: the fastest one this CPU runs.
PayloadPath chosen_path();
const char* path_name(PayloadPath path);

// decode_entry with payload arrays decoded by `path`; an unsupported path
// falls back to the portable one.
[[nodiscard]] std::expected<QueueEntry, std::string> decode_entry_using(std::string_view text,
                                                                        PayloadPath path);

namespace detail {

struct DigitRun {
    const char* next;     // just past the last element's comma, or where it began
    std::size_t written;  // bytes stored at `out`
};

// Decodes, from `p` (the start of an element), whole elements each followed by
// a comma, storing their values at `out` (at most `room` bytes). Stops before
// the first element it does not take; takes nothing from a stretch that holds
// an element the byte rules refuse. Reads nothing at or past `end`.
using DigitRunDecoder = DigitRun (*)(const char* p, const char* end, std::uint8_t* out,
                                     std::size_t room);

// Where a run routine prefetches, ahead of the window at `p`. A window takes
// so few cycles that, streaming the text from memory, it would wait on every
// load where the hardware prefetchers do not run far enough ahead; 2 KiB is
// about two microseconds of work, enough to cover a load from memory. The
// address may lie past the text: it is formed as an integer, and a prefetch
// never faults.
inline const void* text_ahead(const char* p) {
    constexpr std::uintptr_t kAhead = 2048;
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kAhead);
}

// The AVX2 and AVX-512 routines, or null where this build has none.
DigitRunDecoder avx2_digit_run_decoder();
DigitRunDecoder avx512_digit_run_decoder();

// The routine that decode_entry_using(text, path) uses: the portable one
// where `path` does not run on this CPU.
DigitRunDecoder run_decoder(PayloadPath path);

}  // namespace detail

}  // namespace tarvex::native_store

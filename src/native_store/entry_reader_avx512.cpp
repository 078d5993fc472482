// The payload array's run routine for x86-64 CPUs with AVX-512 BW, VBMI and
// VBMI2. Compiled for those extensions by function attributes only; the entry
// reader calls it only after asking the CPU.
//
// One window of 64 bytes at a time, each starting at an element: masks mark
// the digits and commas; every element ending in a comma inside the window is
// checked in the masks (no empty element, at most three digits, no leading
// zero); the commas' positions are compressed into lanes, one per element, and
// the element's last, second-to-last and third-to-last digit are gathered by
// permutes from copies of the digits in which only ones, tens and hundreds
// digits are kept. The values (at most 32 per window, since a valid element
// takes at least two bytes) are then formed, tested against 255 and stored.
#include "src/native_store/entry_reader.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

// GCC 12 warns inside its own intrinsic headers: their placeholder for an
// undefined register value reads as possibly uninitialised once inlined.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarvex::native_store::detail {

namespace {

#define TARVEX_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

TARVEX_AVX512_TARGET
DigitRun decode_run_avx512(const char* p, const char* end, std::uint8_t* out, std::size_t room) {
    alignas(64) static constexpr std::uint8_t kIota[64] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const __m512i iota = _mm512_load_si512(kIota);
    const __m512i char0 = _mm512_set1_epi8('0');
    const __m512i char_comma = _mm512_set1_epi8(',');
    const __m512i ten8 = _mm512_set1_epi8(10);
    const __m512i one8 = _mm512_set1_epi8(1);
    const __m512i two8 = _mm512_set1_epi8(2);
    const __m512i three8 = _mm512_set1_epi8(3);
    const __m512i hundred16 = _mm512_set1_epi16(100);
    const __m512i ten16 = _mm512_set1_epi16(10);
    const __m512i max16 = _mm512_set1_epi16(255);
    std::size_t n = 0;
    while (end - p >= 64 && room - n >= 32) {
        const __m512i text = _mm512_loadu_si512(p);
        const __m512i d = _mm512_sub_epi8(text, char0);
        const std::uint64_t digit = _mm512_cmplt_epu8_mask(d, ten8);
        const std::uint64_t comma = _mm512_cmpeq_epi8_mask(text, char_comma);
        const std::uint64_t zero = _mm512_cmpeq_epi8_mask(text, char0);
        // Elements are taken up to the first byte that is neither: white
        // space, the closing bracket and every fault are the caller's.
        const std::uint64_t other = ~(digit | comma);
        const std::uint64_t ends = comma & ((other - 1) & ~other);
        if (ends == 0) break;
        const unsigned last = 63 - static_cast<unsigned>(__builtin_clzll(ends));
        const std::uint64_t span = (2ull << last) - 1;  // bytes 0..last; all of them at 63
        const std::uint64_t starts = ((ends << 1) | 1) & span;
        const std::uint64_t refused = (ends & ((ends << 1) | 1))  // an empty element
                                      | (digit & (digit << 1) & (digit << 2) & (digit << 3) &
                                         span)                        // four digits or more
                                      | (zero & starts & (digit >> 1));  // a leading zero
        if (refused != 0) break;
        const std::uint64_t tens = digit & (digit >> 1) & (ends >> 2);
        const std::uint64_t hund = digit & (digit >> 1) & (digit >> 2) & (ends >> 3);
        // Lane j: the position of element j's comma.
        const __m512i at = _mm512_maskz_compress_epi8(ends, iota);
        const __m512i ones_d = _mm512_permutexvar_epi8(_mm512_sub_epi8(at, one8), d);
        const __m512i tens_d =
            _mm512_permutexvar_epi8(_mm512_sub_epi8(at, two8), _mm512_maskz_mov_epi8(tens, d));
        const __m512i hund_d =
            _mm512_permutexvar_epi8(_mm512_sub_epi8(at, three8), _mm512_maskz_mov_epi8(hund, d));
        const __m512i value = _mm512_add_epi16(
            _mm512_add_epi16(
                _mm512_mullo_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(hund_d)), hundred16),
                _mm512_mullo_epi16(_mm512_cvtepu8_epi16(_mm512_castsi512_si256(tens_d)), ten16)),
            _mm512_cvtepu8_epi16(_mm512_castsi512_si256(ones_d)));
        const unsigned count = static_cast<unsigned>(__builtin_popcountll(ends));  // <= 32
        const __mmask32 lanes =
            count == 32 ? ~__mmask32{0} : static_cast<__mmask32>((1u << count) - 1);
        if (_mm512_mask_cmpgt_epu16_mask(lanes, value, max16) != 0) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), _mm512_cvtepi16_epi8(value));
        n += count;
        p += last + 1;
    }
    return {p, n};
}

#undef TARVEX_AVX512_TARGET

}  // namespace

DigitRunDecoder avx512_digit_run_decoder() {
    return decode_run_avx512;
}

}  // namespace tarvex::native_store::detail

#else

namespace tarvex::native_store::detail {

DigitRunDecoder avx512_digit_run_decoder() {
    return nullptr;
}

}  // namespace tarvex::native_store::detail

#endif

// The payload array's run routine for x86-64 CPUs with AVX-512 BW, VBMI and
// VBMI2. Compiled for those extensions by function attributes only; the entry
// reader calls it only after asking the CPU.
//
// Windows of 64 bytes, 60 apart, so that no window's load waits for what the
// one before found: masks mark the digits and commas; each window owns the
// elements whose comma lies in its bytes 4 to 63 and checks them in the masks
// (no empty element, at most three digits, no leading zero); the owned commas'
// positions are compressed into lanes, one per element, and each element's
// last, second-to-last and third-to-last digits are gathered by permutes from
// copies of the digits that keep only ones, tens and hundreds digits. The
// values (at most 32 per window: a valid element takes at least two bytes) are
// then formed, tested against 255 and stored. The text ahead is prefetched:
// a window takes few enough cycles that, streaming from memory, it would wait
// on each load where the hardware prefetchers do not run far enough ahead.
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

#define TARVEX_AVX512_TARGET \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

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
    const char* next = p;
    // Windows start 60 bytes apart, so that each one is read independently of
    // what the one before found. A window owns the commas in its bytes 4 to
    // 63 (the first one all of its commas): every owned element is then seen
    // whole with the comma before it.
    const char* w = p;
    std::uint64_t owned = ~std::uint64_t{0};
    std::uint64_t first_start = 1;  // byte 0 of the first window begins an element
    while (end - w >= 64 && room - n >= 32) {
        _mm_prefetch(static_cast<const char*>(text_ahead(w)), _MM_HINT_T0);
        const __m512i text = _mm512_loadu_si512(w);
        const __m512i d = _mm512_sub_epi8(text, char0);
        const std::uint64_t digit = _mm512_cmplt_epu8_mask(d, ten8);
        const std::uint64_t comma = _mm512_cmpeq_epi8_mask(text, char_comma);
        // White space, the closing bracket and every other byte are the
        // caller's: the run ends before the window that holds one.
        if ((digit | comma) != ~std::uint64_t{0}) break;
        const std::uint64_t zero = _mm512_cmpeq_epi8_mask(text, char0);
        const std::uint64_t starts = (comma << 1) | first_start;
        const std::uint64_t ends = comma & owned;
        const std::uint64_t refused =
            (ends & starts)                                         // empty
            | (digit & (digit << 1) & (digit << 2) & (digit << 3))  // 4 digits
            | (zero & starts & (digit >> 1));                       // a leading zero
        if (refused != 0 || ends == 0) break;
        // Where an owned element's comma is two or three bytes ahead of a
        // digit, that digit is the element's tens or hundreds digit.
        const std::uint64_t tens = digit & (digit >> 1) & (comma >> 2);
        const std::uint64_t hund = digit & (digit >> 1) & (digit >> 2) & (comma >> 3);
        // Lane j: the position of the window's j-th owned comma.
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
        next = w + (64 - __builtin_clzll(ends));
        w += 60;
        owned = ~std::uint64_t{0xF};
        first_start = 0;
    }
    return {next, n};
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

// The payload array's run routine for x86-64 CPUs with AVX2 (without the
// byte permutes and compression of AVX-512 VBMI). Compiled for AVX2 by
// function attributes only; the entry reader calls it only after asking the
// CPU.
//
// Windows of 64 bytes, one after the other, in two halves of 32; each owns the
// elements whose comma lies in it. The 32 bytes before a half are kept in
// registers, so every byte is seen with the three before it: an element's
// value is formed at its comma from the bytes one, two and three before it (ones, tens and hundreds
// digit, those not part of the element read as 0), with the multiplications by 10 and 100 done by
// 16-byte table lookups. The masks check every element (no empty one, at most three digits, no
// leading zero, at most 255), and the values at the commas are packed together 8 bytes at a time by
// shuffles from a table keyed by those 8 bytes' commas. The text ahead is prefetched, as in the
// other routines.
#include "src/native_store/entry_reader.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include <array>

namespace tarvex::native_store::detail {

namespace {

#define TARVEX_AVX2_TARGET __attribute__((target("avx2,popcnt")))

// For each pattern of commas in 8 bytes: their positions in order, as a
// shuffle's byte indices (0x80, which gives 0, after the last), and their
// number. A valid text has at most four commas in 8 bytes, but every pattern
// has its entry: a window with more is refused before its values are stored.
struct PackTable {
    std::array<std::uint64_t, 256> low{};   // indices into the low 8 bytes of a lane
    std::array<std::uint64_t, 256> high{};  // the same, into the high 8 bytes
    std::array<std::uint8_t, 256> count{};
};

constexpr PackTable make_pack_table() {
    PackTable t;
    for (unsigned m = 0; m < 256; ++m) {
        std::uint64_t low = 0, high = 0;
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (m & (1u << i)) {
                low |= static_cast<std::uint64_t>(i) << (8 * k);
                high |= static_cast<std::uint64_t>(i + 8) << (8 * k);
                ++k;
            }
        }
        for (unsigned j = k; j < 8; ++j) {
            low |= std::uint64_t{0x80} << (8 * j);
            high |= std::uint64_t{0x80} << (8 * j);
        }
        t.low[m] = low;
        t.high[m] = high;
        t.count[m] = static_cast<std::uint8_t>(k);
    }
    return t;
}

constexpr PackTable kPack = make_pack_table();

// The values of one 32-byte half at its commas (bytes elsewhere hold
// nothing of use) and the mask of the bytes whose value fits, from the
// half's digit values (0 where no digit) and digit mask and those of the 32
// bytes before it.
struct HalfValues {
    __m256i value;
    std::uint32_t fits;
};

TARVEX_AVX2_TARGET inline HalfValues half_values(__m256i values, __m256i digits,
                                                 __m256i prev_values, __m256i prev_digits) {
    const __m256i times10 =
        _mm256_setr_epi8(0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0, 0, 10, 20, 30, 40,
                         50, 60, 70, 80, 90, 0, 0, 0, 0, 0, 0);
    const __m256i times100 =
        _mm256_setr_epi8(0, 100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         100, static_cast<char>(200), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Byte i of each view: the digit value 1, 2 or 3 bytes before byte i.
    const __m256i across = _mm256_permute2x128_si256(prev_values, values, 0x21);
    const __m256i ones = _mm256_alignr_epi8(values, across, 15);
    const __m256i tens = _mm256_alignr_epi8(values, across, 14);
    // A hundreds digit counts where the byte between it and the ones digit
    // is a digit too: the three are then one element.
    const __m256i digits_across = _mm256_permute2x128_si256(prev_digits, digits, 0x21);
    const __m256i hund = _mm256_and_si256(_mm256_alignr_epi8(values, across, 13),
                                          _mm256_alignr_epi8(digits, digits_across, 14));
    const __m256i hundreds = _mm256_shuffle_epi8(times100, hund);
    const __m256i value =
        _mm256_add_epi8(hundreds, _mm256_add_epi8(_mm256_shuffle_epi8(times10, tens), ones));
    // Above 255: a hundreds digit above 2, or a sum that wrapped below its
    // hundreds.
    const __m256i over = _mm256_or_si256(_mm256_subs_epu8(hund, _mm256_set1_epi8(2)),
                                         _mm256_subs_epu8(hundreds, value));
    return {value, static_cast<std::uint32_t>(
                       _mm256_movemask_epi8(_mm256_cmpeq_epi8(over, _mm256_setzero_si256())))};
}

// Stores the values at the commas `comma` of a half at `o`, one after the
// other, 8 bytes of the half at a time; returns the end of what it stored.
TARVEX_AVX2_TARGET inline std::uint8_t* pack(__m256i value, std::uint32_t comma, std::uint8_t* o) {
    const unsigned m0 = comma & 0xFF, m1 = comma >> 8 & 0xFF, m2 = comma >> 16 & 0xFF,
                   m3 = comma >> 24;
    const __m256i order = _mm256_setr_epi64x(
        static_cast<long long>(kPack.low[m0]), static_cast<long long>(kPack.high[m1]),
        static_cast<long long>(kPack.low[m2]), static_cast<long long>(kPack.high[m3]));
    const __m256i packed = _mm256_shuffle_epi8(value, order);
    const __m128i lane0 = _mm256_castsi256_si128(packed);
    const __m128i lane1 = _mm256_extracti128_si256(packed, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), lane0);
    o += kPack.count[m0];
    _mm_storeh_pi(reinterpret_cast<__m64*>(o), _mm_castsi128_ps(lane0));
    o += kPack.count[m1];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), lane1);
    o += kPack.count[m2];
    _mm_storeh_pi(reinterpret_cast<__m64*>(o), _mm_castsi128_ps(lane1));
    return o + kPack.count[m3];
}

// The top bits of the 64 bytes of two halves.
TARVEX_AVX2_TARGET inline std::uint64_t mask(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

TARVEX_AVX2_TARGET
DigitRun decode_run_avx2(const char* p, const char* end, std::uint8_t* out, std::size_t room) {
    const __m256i char0 = _mm256_set1_epi8('0');
    const __m256i char_comma = _mm256_set1_epi8(',');
    const __m256i nine = _mm256_set1_epi8(9);
    std::size_t n = 0;
    const char* next = p;
    const char* w = p;
    // The window before: its second half as digit values (0 where no digit)
    // and a digit mask, and its masks of commas, digits and zeros. Before the
    // first window there is, in effect, a comma: `p` begins an element.
    __m256i prev_values = _mm256_setzero_si256(), prev_digits = _mm256_setzero_si256();
    std::uint64_t prev_comma = std::uint64_t{1} << 63, prev_digit = 0, prev_zero = 0;
    while (end - w >= 64 && room - n >= 64) {
        _mm_prefetch(static_cast<const char*>(text_ahead(w)), _MM_HINT_T0);
        const __m256i text0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i text1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
        const __m256i d0 = _mm256_sub_epi8(text0, char0), d1 = _mm256_sub_epi8(text1, char0);
        const __m256i digits0 = _mm256_cmpeq_epi8(_mm256_min_epu8(d0, nine), d0);
        const __m256i digits1 = _mm256_cmpeq_epi8(_mm256_min_epu8(d1, nine), d1);
        const std::uint64_t digit = mask(digits0, digits1);
        const std::uint64_t comma =
            mask(_mm256_cmpeq_epi8(text0, char_comma), _mm256_cmpeq_epi8(text1, char_comma));
        // White space, the closing bracket and every other byte are the
        // caller's: the run ends before the window that holds one.
        if ((digit | comma) != ~std::uint64_t{0}) break;
        const std::uint64_t zero =
            mask(_mm256_cmpeq_epi8(text0, char0), _mm256_cmpeq_epi8(text1, char0));
        // Each mask seen 1, 2 or 3 bytes later, with the window before's bits.
        const std::uint64_t comma1 = comma << 1 | prev_comma >> 63;
        const std::uint64_t comma2 = comma << 2 | prev_comma >> 62;
        const std::uint64_t digit1 = digit << 1 | prev_digit >> 63;
        const std::uint64_t digit2 = digit << 2 | prev_digit >> 62;
        const std::uint64_t digit3 = digit << 3 | prev_digit >> 61;
        const std::uint64_t zero1 = zero << 1 | prev_zero >> 63;
        // An empty element, four digits, or a zero that begins an element and
        // has a digit after it (judged at that digit, so a zero at a window's
        // end is judged with the next window).
        const std::uint64_t refused =
            (comma & comma1) | (digit & digit1 & digit2 & digit3) | (zero1 & comma2 & digit);
        if (refused != 0) break;
        const __m256i values0 = _mm256_and_si256(d0, digits0);
        const __m256i values1 = _mm256_and_si256(d1, digits1);
        const HalfValues half0 = half_values(values0, digits0, prev_values, prev_digits);
        const HalfValues half1 = half_values(values1, digits1, values0, digits0);
        const std::uint64_t fits = half0.fits | std::uint64_t{half1.fits} << 32;
        if ((~fits & comma) != 0) break;
        std::uint8_t* o = pack(half0.value, static_cast<std::uint32_t>(comma), out + n);
        o = pack(half1.value, static_cast<std::uint32_t>(comma >> 32), o);
        n = static_cast<std::size_t>(o - out);
        if (comma != 0) next = w + (64 - __builtin_clzll(comma));
        prev_values = values1;
        prev_digits = digits1;
        prev_comma = comma;
        prev_digit = digit;
        prev_zero = zero;
        w += 64;
    }
    return {next, n};
}

#undef TARVEX_AVX2_TARGET

}  // namespace

DigitRunDecoder avx2_digit_run_decoder() {
    return decode_run_avx2;
}

}  // namespace tarvex::native_store::detail

#else

namespace tarvex::native_store::detail {

DigitRunDecoder avx2_digit_run_decoder() {
    return nullptr;
}

}  // namespace tarvex::native_store::detail

#endif

#pragma once
// Shared between AVX2 sources only. Every helper defined here is static
// inline, for the reason sse41_helpers.h gives: no AVX2 copy of a shared
// function may ever stand in for another variant's at link time.

#if !defined(__AVX2__)
#error "include only from sources compiled with -mavx2"
#endif
#if defined(__FMA__)
#error "AVX2 kernels must not be compiled with -mfma: their float results are specified without fused multiply-add"
#endif

#include <cstdint>

#include <immintrin.h>

namespace img_filter {

// Unaligned 32-byte load: planes and lines carry no alignment.
static inline __m256i load256(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// 32 pixels of three byte channels to 96 "BGR3" bytes: the SSE4.1 store's
// shuffles on both 128-bit halves at once give the 48 bytes of pixels 0-15
// in the low halves and those of pixels 16-31 in the high halves; three
// lane permutes put them in order.
static inline void avx2_store_bgr3(std::uint8_t* p, __m256i b, __m256i g, __m256i r)
{
    const auto shuffle = [](__m256i v, __m128i pattern) {
        return _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(pattern));
    };
    const __m256i c0 = _mm256_or_si256(
        _mm256_or_si256(shuffle(b, _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5)),
                        shuffle(g, _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1))),
        shuffle(r, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
    const __m256i c1 = _mm256_or_si256(
        _mm256_or_si256(shuffle(b, _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1)),
                        shuffle(g, _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10))),
        shuffle(r, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1)));
    const __m256i c2 = _mm256_or_si256(
        _mm256_or_si256(shuffle(b, _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1)),
                        shuffle(g, _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1))),
        shuffle(r, _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15)));
    auto* out = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(c0, c1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(c2, c0, 0x30));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(c1, c2, 0x31));
}

// 32 pixels of three byte channels to 128 "BGR4" bytes, alpha 255.
static inline void avx2_store_bgr4(std::uint8_t* p, __m256i b, __m256i g, __m256i r)
{
    const __m256i a = _mm256_set1_epi8(-1);
    // Within each half: pixels 0-7 (lo) and 8-15 (hi) of that half's 16.
    const __m256i bg_lo = _mm256_unpacklo_epi8(b, g), bg_hi = _mm256_unpackhi_epi8(b, g);
    const __m256i ra_lo = _mm256_unpacklo_epi8(r, a), ra_hi = _mm256_unpackhi_epi8(r, a);
    const __m256i q0 = _mm256_unpacklo_epi16(bg_lo, ra_lo), q1 = _mm256_unpackhi_epi16(bg_lo, ra_lo);
    const __m256i q2 = _mm256_unpacklo_epi16(bg_hi, ra_hi), q3 = _mm256_unpackhi_epi16(bg_hi, ra_hi);
    auto* out = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(q0, q1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
}

} // namespace img_filter

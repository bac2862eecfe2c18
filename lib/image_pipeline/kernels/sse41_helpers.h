#pragma once
// Shared between SSE4.1 sources only. Every helper defined here is static
// inline: each SSE4.1 object keeps its own internal copy, so the linker can
// never pick one of them for portable code, which cannot include this header.

#if !defined(__SSE4_1__)
#error "include only from sources compiled with -msse4.1"
#endif

#include <cstdint>

#include <smmintrin.h>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/packed_layout.h"

namespace img_filter {

static inline std::uint8_t* line_of(const img::img_plane& plane, std::int64_t y)
{
    return plane.data + y * plane.pitch;
}

// Unaligned 16-byte load and store: planes and lines carry no alignment.
static inline __m128i load(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

static inline void store(std::uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Eight 12-bit values (16-bit lanes, pairs in order) to the 12 bytes of four
// groups of a 12-bit layout.
void sse41_store_packed12(packed_layout layout, std::uint8_t* dst, __m128i values);

// 16 pixels of three byte channels to 48 "BGR3" bytes.
static inline void sse41_store_bgr3(std::uint8_t* p, __m128i b, __m128i g, __m128i r)
{
    const __m128i c0 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(b, _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5)),
                     _mm_shuffle_epi8(g, _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1))),
        _mm_shuffle_epi8(r, _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
    const __m128i c1 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(b, _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1)),
                     _mm_shuffle_epi8(g, _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10))),
        _mm_shuffle_epi8(r, _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1)));
    const __m128i c2 = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(b, _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1)),
                     _mm_shuffle_epi8(g, _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1))),
        _mm_shuffle_epi8(r, _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), c0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), c1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), c2);
}

// 16 pixels of three byte channels to 64 "BGR4" bytes, alpha 255.
static inline void sse41_store_bgr4(std::uint8_t* p, __m128i b, __m128i g, __m128i r)
{
    const __m128i a = _mm_set1_epi8(-1);
    const __m128i bg_lo = _mm_unpacklo_epi8(b, g), bg_hi = _mm_unpackhi_epi8(b, g);
    const __m128i ra_lo = _mm_unpacklo_epi8(r, a), ra_hi = _mm_unpackhi_epi8(r, a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi16(bg_lo, ra_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm_unpacklo_epi16(bg_hi, ra_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), _mm_unpackhi_epi16(bg_hi, ra_hi));
}

// 8 pixels of three 16-bit channels to 64 "RGB6" bytes, alpha 65535.
static inline void sse41_store_rgb6(std::uint8_t* p, __m128i b, __m128i g, __m128i r)
{
    const __m128i a = _mm_set1_epi16(-1);
    const __m128i bg_lo = _mm_unpacklo_epi16(b, g), bg_hi = _mm_unpackhi_epi16(b, g);
    const __m128i ra_lo = _mm_unpacklo_epi16(r, a), ra_hi = _mm_unpackhi_epi16(r, a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi32(bg_lo, ra_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi32(bg_lo, ra_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm_unpacklo_epi32(bg_hi, ra_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), _mm_unpackhi_epi32(bg_hi, ra_hi));
}

} // namespace img_filter

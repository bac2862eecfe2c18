/*
 * SSE4.1 version of the green equalisation, with the same results as the portable kernels. Each
 * inner line is filtered in 16-byte groups as if every sample were green, and a mask then keeps
 * the filtered value only in the green lanes. The shared scalar filters finish the columns that no
 * longer fill a group. As in the portable code, the image is copied first and the filter reads
 * only the source, so the two images must be separate.
 */
#include <cstring>

#include <smmintrin.h>

#include "image_pipeline/kernels/green_equalization.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {

using namespace green_equalization_detail;

namespace {

// 16 samples at columns x .. x + 15, greens blended; the caller blends by
// the line's green mask.
__m128i filter16_bytes(const std::uint8_t* u, const std::uint8_t* s, const std::uint8_t* d, int x)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ul = load(u + x - 1), ur = load(u + x + 1), dl = load(d + x - 1), dr = load(d + x + 1);
    const __m128i c = load(s + x);
    // Runs the same arithmetic on the low and the high half; the unpack passed in picks the half
    // and widens it with zeros. The largest sum, 8 * 255 + 4 = 2044, fits a 16-bit lane.
    auto half = [&](auto unpack) {
        __m128i sum = _mm_add_epi16(unpack(ul, zero), unpack(ur, zero));
        sum = _mm_add_epi16(sum, _mm_add_epi16(unpack(dl, zero), unpack(dr, zero)));
        sum = _mm_add_epi16(sum, _mm_slli_epi16(unpack(c, zero), 2));
        return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(4)), 3);
    };
    const __m128i lo = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); });
    const __m128i hi = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
    // Packing low before high restores the column order. The lanes are at most 255, so the
    // saturation never changes a value.
    return _mm_packus_epi16(lo, hi);
}

// 8 words at columns x .. x + 7; the sum needs 20 bits, so it is taken in
// 32-bit lanes.
__m128i filter8_words(const std::uint8_t* u, const std::uint8_t* s, const std::uint8_t* d, int x)
{
    const __m128i zero = _mm_setzero_si128();
    // Offsets are in bytes, hence the factor 2: the diagonal neighbours of column x start at 2 *
    // (x - 1) and 2 * (x + 1).
    const __m128i ul = load(u + 2 * (x - 1)), ur = load(u + 2 * (x + 1));
    const __m128i dl = load(d + 2 * (x - 1)), dr = load(d + 2 * (x + 1));
    const __m128i c = load(s + 2 * x);
    auto half = [&](auto unpack) {
        __m128i sum = _mm_add_epi32(unpack(ul, zero), unpack(ur, zero));
        sum = _mm_add_epi32(sum, _mm_add_epi32(unpack(dl, zero), unpack(dr, zero)));
        sum = _mm_add_epi32(sum, _mm_slli_epi32(unpack(c, zero), 2));
        return _mm_srli_epi32(_mm_add_epi32(sum, _mm_set1_epi32(4)), 3);
    };
    const __m128i lo = half([](__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); });
    const __m128i hi = half([](__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); });
    // The unsigned pack is needed because results go up to 65535, which a signed 16-bit pack would
    // cut to 32767.
    return _mm_packus_epi32(lo, hi);
}

// Byte mask of the green lanes of a group that starts on an odd column
// (groups step by an even count, so every group of a line starts odd).
__m128i green_mask(int parity, int sample_bytes)
{
    alignas(16) std::uint8_t m[16];
    // Byte i belongs to column 1 + i / sample_bytes of the group. With parity 0 and 16-bit
    // samples, bytes 0 and 1 (column 1) are 0 and bytes 2 and 3 (column 2) are 0xff, so both bytes
    // of a sample are always chosen together.
    for (int i = 0; i < 16; ++i)
        m[i] = ((1 + i / sample_bytes) & 1) == parity ? 0xff : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

template <int SampleBytes>
void equalize(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    constexpr int group = 16 / SampleBytes;
    const int w = dst.width, h = dst.height;
    const auto& sp = src.planes[0];
    const auto& dp = dst.planes[0];
    auto src_line = [&](int y) { return sp.data + std::int64_t{y} * sp.pitch; };
    auto dst_line = [&](int y) { return dp.data + std::int64_t{y} * dp.pitch; };
    const int parity0 = even_line_green_parity(src.fourcc);
    for (int y = 0; y < h; ++y)
        std::memcpy(dst_line(y), src_line(y), std::size_t(w) * SampleBytes);
    for (int y = 1; y + 1 < h; ++y) {
        // Greens change column parity from line to line, so the mask is rebuilt for each one.
        const int parity = parity0 ^ (y & 1);
        const __m128i mask = green_mask(parity, SampleBytes);
        const std::uint8_t *u = src_line(y - 1), *s = src_line(y), *d = src_line(y + 1);
        std::uint8_t* out = dst_line(y);
        // Groups whose last column is at most w - 3 read up to column w - 2.
        int x = 1;
        // At width 32 with 8-bit samples, the group at column 1 ends at 16 and runs; the next
        // would end at 32, beyond 29, so columns 17 to 29 go to the scalar filter.
        for (; x + group - 1 <= w - 3; x += group) {
            const __m128i f = SampleBytes == 1 ? filter16_bytes(u, s, d, x) : filter8_words(u, s, d, x);
            // Red and blue lanes are rewritten with their source values, which the copy has
            // already put there.
            const __m128i r = _mm_blendv_epi8(load(s + x * SampleBytes), f, mask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * SampleBytes), r);
        }
        // x is odd here, even if no group ran, so the rest starts at x for parity 1 and at x + 1
        // for parity 0.
        const int first = (x & 1) == parity ? x : x + 1;
        if (SampleBytes == 1)
            filter_greens8(out, u, s, d, first, w - 3);
        else
            filter_greens16(out, u, s, d, first, w - 3);
    }
}

} // namespace

// Accepts the same images as the portable lookup. It does not probe the processor: the caller must
// know that SSE4.1 is available.
green_equalization_kernel sse41_find_green_equalization_kernel(const img::img_type& dst, const img::img_type& src)
{
    if (!sizes_fit(dst, src))
        return nullptr;
    if (is_bayer8(src.fourcc))
        return sse41_green_equalization_bayer8;
    if (is_bayer16(src.fourcc))
        return sse41_green_equalization_bayer16;
    return nullptr;
}

void sse41_green_equalization_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    equalize<1>(dst, src);
}

void sse41_green_equalization_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    equalize<2>(dst, src);
}

} // namespace img_filter

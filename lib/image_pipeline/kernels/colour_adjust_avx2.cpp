// AVX2 white balance of 8-bit Bayer mosaics: the SSE4.1 kernel's arithmetic
// on 32 samples at a time, so the same bytes. Compiled alone with -mavx2;
// kernels only. Every line ends with one 32-sample block aligned to the
// line's end, whose input is loaded before the blocks before it write over
// the samples they share with it.

#include "image_pipeline/kernels/colour_adjust.h"

#include "image_pipeline/kernels/avx2_helpers.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// Sixteen 16-bit lanes alternating first, second.
__m256i alternate16(int first, int second)
{
    const auto a = static_cast<short>(first), b = static_cast<short>(second);
    return _mm256_setr_epi16(a, b, a, b, a, b, a, b, a, b, a, b, a, b, a, b);
}

// (p * gain) >> 6 on 32 samples, saturated to 255. The in-lane unpacks keep
// each sample's column parity in its 16-bit lane, and packus undoes them.
__m256i balance32(__m256i v, __m256i gains)
{
    const __m256i zero = _mm256_setzero_si256();
    // p * Q <= 255 * 255 fits an unsigned 16-bit lane.
    const __m256i lo = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(v, zero), gains), 6);
    const __m256i hi = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(v, zero), gains), 6);
    return _mm256_packus_epi16(lo, hi);
}

} // namespace

void avx2_whitebalance_bayer8(const img::img_descriptor& image, const inplace_params& params)
{
    if (!params.white_balance_enable || image.width < 32)
        return;
    int q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = adjust_detail::gain_byte(params.white_balance_gains[i]);
    if (q[0] == 64 && q[1] == 64 && q[2] == 64 && q[3] == 64)
        return;
    const auto sites = adjust_detail::bayer_sites(image.fourcc);
    const int last = image.width - 32;
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        const int g0 = q[sites.index[y & 1][0]], g1 = q[sites.index[y & 1][1]];
        const __m256i even = alternate16(g0, g1);
        // The last block starts on an odd column when the width is odd.
        const __m256i tail_gains = (last & 1) ? alternate16(g1, g0) : even;
        const __m256i tail = load256(line + last);
        for (int x = 0; x < last; x += 32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + x), balance32(load256(line + x), even));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(line + last), balance32(tail, tail_gains));
    }
}

} // namespace img_filter

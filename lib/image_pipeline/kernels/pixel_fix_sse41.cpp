// SSE4.1 pixel fix and 2x2 smoothing. Compiled alone with -msse4.1;
// kernels only, no shared inline code.

#include "image_pipeline/kernels/pixel_fix.h"

#include <smmintrin.h>

#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

} // namespace

void sse41_q518_pixelfix(const img::img_descriptor& image, const inplace_params& params)
{
    if (image.width <= 0 || image.height <= 0 || image.height % 4 != 0 || image.width % 2 != 0)
        return;
    // Groups of four columns share one block level; an even width that is
    // not a multiple of four goes to the portable kernel, which handles it.
    if (image.width % 4 != 0) {
        c_q518_pixelfix(image, params);
        return;
    }
    q518_pixelfix_state* state = pixel_fix_detail::prepare(image, params);
    if (!state)
        return;
    const bool wide = image.fourcc == img::fcc::Y16;
    const __m128 top = _mm_set1_ps(wide ? 65535.0f : 255.0f), zero = _mm_setzero_ps();
    for (int y0 = 0; y0 < image.height; y0 += 4) {
        const std::int32_t* levels = state->map + (y0 / 8) * state->blocks_per_row;
        for (int x = 0; x < image.width; x += 4) {
            const float* g = state->gains[levels[x / 4]];
            for (int dy = 0; dy < 4; ++dy) {
                const __m128 gains = _mm_setr_ps(g[2 * dy], g[2 * dy + 1], g[2 * dy], g[2 * dy + 1]);
                std::uint8_t* p = line_of(image.planes[0], y0 + dy) + std::size_t(x) * (wide ? 2 : 1);
                __m128i v;
                if (wide) {
                    v = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
                } else {
                    std::int32_t four;
                    __builtin_memcpy(&four, p, 4);
                    v = _mm_cvtepu8_epi32(_mm_cvtsi32_si128(four));
                }
                // Rounded to nearest, ties to even, and saturated.
                const __m128 product = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_cvtepi32_ps(v), gains), zero), top);
                const __m128i r = _mm_packus_epi32(_mm_cvtps_epi32(product), _mm_setzero_si128());
                if (wide) {
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), r);
                } else {
                    const std::int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(r, r));
                    __builtin_memcpy(p, &bytes, 4);
                }
            }
        }
    }
}

void sse41_smooth_2x2_y8(const img::img_descriptor& image, const inplace_params& params)
{
    if (image.width < 32) {
        c_smooth_2x2_y8(image, params);
        return;
    }
    // Columns below j: 16 at a time and a last group of 8, averaging the
    // vertical pairs first with byte averages rounded up.
    const int j = 16 * ((image.width - 33) / 16) + 24;
    for (int y = 0; y + 1 < image.height; ++y) {
        std::uint8_t* row = line_of(image.planes[0], y);
        const std::uint8_t* below = line_of(image.planes[0], y + 1);
        int x = 0;
        for (; x + 16 <= j - 8; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 1));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x + 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_avg_epu8(_mm_avg_epu8(a, c), _mm_avg_epu8(b, d)));
        }
        const auto load8 = [](const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
        const __m128i last = _mm_avg_epu8(_mm_avg_epu8(load8(row + x), load8(below + x)),
                                          _mm_avg_epu8(load8(row + x + 1), load8(below + x + 1)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), last);
        // Columns j .. w - 2 take the portable value.
        for (int col = j; col + 1 < image.width; ++col)
            row[col] = static_cast<std::uint8_t>((row[col] + row[col + 1] + below[col] + below[col + 1] + 2) >> 2);
    }
}

} // namespace img_filter

#include <cstring>

#include <smmintrin.h>

#include "image_pipeline/kernels/pwl_float.h"

namespace img_filter {

namespace {

// min(v x f, 255), rounded to nearest (ties to even) and saturated to a
// byte; NaN gives 255 because min takes its second operand then.
__m128i to_bytes4(__m128 v, __m128 f)
{
    const __m128 scaled = _mm_min_ps(_mm_mul_ps(v, f), _mm_set1_ps(255.0f));
    return _mm_cvtps_epi32(scaled);
}

void line16(std::uint8_t* out, const std::uint8_t* in, __m128 f)
{
    auto load = [&](int i) { return _mm_loadu_ps(reinterpret_cast<const float*>(in) + 4 * i); };
    const __m128i lo = _mm_packs_epi32(to_bytes4(load(0), f), to_bytes4(load(1), f));
    const __m128i hi = _mm_packs_epi32(to_bytes4(load(2), f), to_bytes4(load(3), f));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
}

} // namespace

transform_kernel sse41_float_to_8bit_lookup(img::img_type dst, img::img_type src)
{
    return pwl_float_detail::float_pair_fits(dst, src) ? sse41_float_to_8bit : nullptr;
}

void sse41_float_to_8bit(const img::img_descriptor& dst, const img::img_descriptor& src,
                         const transform::transform_params& params)
{
    const __m128 f = _mm_set1_ps(pwl_float_detail::float_to_8bit_factor(params.float_to_8bit_gain));
    const int w = src.width;
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* in = src.planes[0].data + std::int64_t{y} * src.planes[0].pitch;
        std::uint8_t* out = dst.planes[0].data + std::int64_t{y} * dst.planes[0].pitch;
        if (w < 16) {
            // Too narrow for one group: the same rounding one sample at a time.
            for (int x = 0; x < w; ++x) {
                float sample;
                std::memcpy(&sample, in + 4 * std::size_t(x), sizeof sample);
                const __m128i v = to_bytes4(_mm_set_ss(sample), f);
                const __m128i b = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
                out[x] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(b));
            }
            continue;
        }
        // The last group ends at the line's end and may overlap the one
        // before it.
        for (int x = 0;; x += 16) {
            const int start = x + 16 <= w ? x : w - 16;
            line16(out + start, in + 4 * std::size_t(start), f);
            if (start + 16 >= w)
                break;
        }
    }
}

} // namespace img_filter

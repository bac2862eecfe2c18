// SSE4.1 sharpness and denoise. Compiled alone with -msse4.1; kernels only,
// no shared inline code. 8-bit samples: eight per vector in 16-bit lanes,
// every rounding division done as one exact pmulhrsw; 16-bit samples: four
// per vector in single precision.

#include "image_pipeline/kernels/sharpness_denoise.h"

#include <smmintrin.h>

#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// Eight 8-bit samples from p as 16-bit lanes.
__m128i load8(const std::uint8_t* p)
{
    // Reads exactly eight bytes, so the rightmost load of the last block ends at column width - 1
    // and stays inside the line.
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Four 16-bit samples from p as 32-bit lanes.
__m128i load4(const std::uint8_t* p)
{
    return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Window quantities of n samples from column x: sum, edge strength, centre.
struct window8 {
    __m128i s, e, d;
};

// rows[2] is the line being filtered, and lane i of each result belongs to column x + i. Columns x
// - 2 to x + 9 are read, so x must lie between 2 and width - 10.
window8 window_8bit(const std::uint8_t* const* rows, int x)
{
    // Signed 16-bit lanes hold the sum, as 25 samples of 255 give 6375.
    __m128i s = _mm_setzero_si128();
    __m128i row_at[5][5];
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) {
            row_at[j][i] = load8(rows[j] + x + i - 2);
            s = _mm_add_epi16(s, row_at[j][i]);
        }
    const __m128i gx = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(row_at[1][3], row_at[2][3]), row_at[3][3]),
                                     _mm_add_epi16(_mm_add_epi16(row_at[1][1], row_at[2][1]), row_at[3][1]));
    const __m128i gy = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(row_at[3][1], row_at[3][2]), row_at[3][3]),
                                     _mm_add_epi16(_mm_add_epi16(row_at[1][1], row_at[1][2]), row_at[1][3]));
    // Capped at 255, so gradient magnitudes adding up to 128 or more count as a full edge; gx = 30
    // and gy = -20 give 100.
    const __m128i e = _mm_min_epi16(_mm_slli_epi16(_mm_add_epi16(_mm_abs_epi16(gx), _mm_abs_epi16(gy)), 1), _mm_set1_epi16(255));
    return {s, e, row_at[2][2]};
}

struct window16 {
    __m128i s, e, d;
};

// Needs 32-bit lanes because the sum can reach 25 * 65535 = 1638375. That is below 2^24, so the
// kernel's later conversion to float is exact.
window16 window_16bit(const std::uint8_t* const* rows, int x)
{
    __m128i s = _mm_setzero_si128();
    __m128i row_at[5][5];
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) {
            row_at[j][i] = load4(rows[j] + 2 * (x + i - 2));
            s = _mm_add_epi32(s, row_at[j][i]);
        }
    const __m128i gx = _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(row_at[1][3], row_at[2][3]), row_at[3][3]),
                                     _mm_add_epi32(_mm_add_epi32(row_at[1][1], row_at[2][1]), row_at[3][1]));
    const __m128i gy = _mm_sub_epi32(_mm_add_epi32(_mm_add_epi32(row_at[3][1], row_at[3][2]), row_at[3][3]),
                                     _mm_add_epi32(_mm_add_epi32(row_at[1][1], row_at[1][2]), row_at[1][3]));
    const __m128i e = _mm_min_epi32(_mm_slli_epi32(_mm_add_epi32(_mm_abs_epi32(gx), _mm_abs_epi32(gy)), 1), _mm_set1_epi32(65535));
    return {s, e, row_at[2][2]};
}

// Runs block(x) over columns 2 .. width - 3 in blocks of n, the last block
// aligned to column width - 3 (source and destination differ, so a block
// computed twice gives the same values).
template <typename Block>
void interior_blocks(int width, int n, Block block)
{
    // Must be at least 2, so width has to be n + 4 or more; the kernels ensure this through
    // min_width. With width 21 and n = 8 the blocks start at 2, 10 and 11, the last one ending at
    // column 18.
    const int last = width - 2 - n;
    for (int x = 2;; x += n) {
        if (x > last)
            x = last;
        block(x);
        if (x == last)
            return;
    }
}

// Rows and edge columns that are copied, and the filtered rows' interiors.
template <typename RowFn>
void for_each_row(const img::img_descriptor& dst, const img::img_descriptor& src, int sample_bytes, int min_width,
                  RowFn row)
{
    // Source and destination must be separate images: a filtered line written over the source
    // would enter the windows of the next two lines.
    const auto rows = sharpness_detail::rows_to_filter(src);
    for (int y = 0; y < src.height; ++y) {
        const bool filtered = y >= rows.first && y < rows.end && src.width >= min_width;
        // A filtered line gets only its edge columns here and its interior from row; every other
        // line, including all lines of an image narrower than min_width, is copied whole.
        sharpness_detail::copy_line(line_of(dst.planes[0], y), line_of(src.planes[0], y), src.width, sample_bytes, filtered);
        if (!filtered)
            continue;
        const std::uint8_t* lines[5];
        for (int j = 0; j < 5; ++j)
            lines[j] = line_of(src.planes[0], y + j - 2);
        row(line_of(dst.planes[0], y), lines);
    }
}

} // namespace

// The denoised sample feeds the sharpening stage, while the sum and edge strength used by both
// stages come from the unfiltered source.
void sse41_sharpness_denoise_8bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params)
{
    const std::int32_t denoise = sharpness_detail::effective_denoise(params.denoise);
    const weights_8bit w = sharpness_denoise_weights_8bit(denoise, params.sharpness);
    // Stages run for nonzero levels; a sharpness level without weights (out
    // of range) sharpens nothing rather than pulling edges towards black.
    const bool denoising = denoise != 0;
    const bool sharpening = w.a != 0;
    // The weights are narrowed to signed 16-bit lanes, so g, o, a and 8 * b must each fit in a
    // short.
    const __m128i g = _mm_set1_epi16(static_cast<short>(w.g)), o = _mm_set1_epi16(static_cast<short>(w.o));
    const __m128i a = _mm_set1_epi16(static_cast<short>(w.a)), b8 = _mm_set1_epi16(static_cast<short>(8 * w.b));
    const __m128i c255 = _mm_set1_epi16(255), c1310 = _mm_set1_epi16(1310), zero = _mm_setzero_si128();
    for_each_row(dst, src, 1, 12, [&](std::uint8_t* out, const std::uint8_t* const* rows) {
        interior_blocks(src.width, 8, [&](int x) {
            const window8 win = window_8bit(rows, x);
            __m128i d = win.d;
            if (denoising) {
                // F is the blend weight towards the mean; with a positive g it shrinks as the edge
                // strength grows. The product keeps only 16 bits, so 255 * g must stay below
                // 32768, which allows g up to 128. With g = 64, o = 0 and edge strength 55, F is
                // 200.
                const __m128i f = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(o, _mm_srai_epi16(_mm_mullo_epi16(_mm_sub_epi16(c255, win.e), g), 6)), zero), c255);
                // 1310 / 32768 is just under 1 / 25, yet rounding keeps flat areas unchanged: S =
                // 2500 gives 100. With D = 120 and F = 200 the step is then -16, and D becomes
                // 104.
                const __m128i m = _mm_mulhrs_epi16(win.s, c1310); // (1310 S + 16384) >> 15
                // ((M - D) F + 128) >> 8 as ((M - D) * 128F + 16384) >> 15
                d = _mm_add_epi16(d, _mm_mulhrs_epi16(_mm_sub_epi16(m, d), _mm_slli_epi16(f, 7)));
            }
            // With A = 8192, B = 164, D = 120 and S = 2500 the two terms are 240 and 100, so Q is
            // 140.
            if (sharpening) {
                // (A D + 2048) >> 12 and (B S + 2048) >> 12 as pmulhrsw of A and 8 D, 8 B and S
                const __m128i q = _mm_min_epi16(_mm_max_epi16(_mm_sub_epi16(_mm_mulhrs_epi16(a, _mm_slli_epi16(d, 3)),
                                                                            _mm_mulhrs_epi16(b8, win.s)), zero), c255);
                // The edge strength is the weight here, so flat areas keep D; at 128 the step from
                // 120 towards 140 is 10. The shift by 7 keeps the largest weight, 255 * 128 =
                // 32640, within a signed lane.
                d = _mm_add_epi16(d, _mm_mulhrs_epi16(_mm_sub_epi16(q, d), _mm_slli_epi16(win.e, 7)));
            }
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(d, d));
        });
    });
    // The row loop wrote plane 0 only, so the chroma planes must be filled here even without
    // denoising.
    if (dst.fourcc == img::fcc::YU8p) {
        if (denoise == 0)
            img::copy_yuvp_planes(dst, src);
        else
            sse41_denoise_chroma_8bit(dst, src);
    }
}

void sse41_sharpness_denoise_16bit(const img::img_descriptor& dst, const img::img_descriptor& src, const inplace_params& params)
{
    const std::int32_t denoise = sharpness_detail::effective_denoise(params.denoise);
    const weights_16bit w = sharpness_denoise_weights_16bit(denoise, params.sharpness);
    const bool denoising = denoise != 0;
    const bool sharpening = w.s0 != 0.0f;
    const float r = 1.0f / 65535.0f;
    const __m128 vr = _mm_set1_ps(r), c0 = _mm_set1_ps(w.c0), c1c0 = _mm_set1_ps(w.c1 + w.c0);
    const __m128 c0r = _mm_set1_ps(w.c0 * r), s0 = _mm_set1_ps(w.s0), s1 = _mm_set1_ps(w.s1);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f), k004 = _mm_set1_ps(0.04f);
    for_each_row(dst, src, 2, 8, [&](std::uint8_t* out, const std::uint8_t* const* rows) {
        interior_blocks(src.width, 4, [&](int x) {
            const window16 win = window_16bit(rows, x);
            const __m128 e = _mm_cvtepi32_ps(win.e), s = _mm_cvtepi32_ps(win.s), dd = _mm_cvtepi32_ps(win.d);
            const __m128 k = _mm_mul_ps(e, vr);
            __m128 m = dd;
            if (denoising) {
                // Both forms equal c1 + c0 * (1 - k) but multiply in a different order, so the
                // last float bit may differ and merging them can change output samples.
                __m128 n = sharpening ? _mm_sub_ps(c1c0, _mm_mul_ps(c0, k)) : _mm_sub_ps(c1c0, _mm_mul_ps(e, c0r));
                n = _mm_min_ps(_mm_max_ps(n, zero), one);
                m = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_mul_ps(k004, s), dd), n), dd);
            }
            if (sharpening) {
                // s1 multiplies the window sum, not the mean. Q is clamped before blending, so an
                // overshoot is cut to the sample range first and only then weighted by k.
                __m128 q = _mm_sub_ps(_mm_mul_ps(s0, m), _mm_mul_ps(s, s1));
                q = _mm_min_ps(_mm_max_ps(q, zero), top);
                m = _mm_add_ps(_mm_mul_ps(k, _mm_sub_ps(q, m)), m);
            }
            // Rounds by the current SSE rounding mode, to nearest even by default, where a cast
            // would truncate.
            const __m128i v = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(m, zero), top));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * x), _mm_packus_epi32(v, v));
        });
    });
    if (dst.fourcc == img::fcc::YUGp) {
        if (denoise == 0)
            img::copy_yuvp_planes(dst, src);
        else
            sse41_denoise_chroma_16bit(dst, src);
    }
}

void sse41_box_mean_5x5_8bit(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    const __m128i c1310 = _mm_set1_epi16(1310);
    for_each_row(dst, src, 1, 12, [&](std::uint8_t* out, const std::uint8_t* const* rows) {
        interior_blocks(src.width, 8, [&](int x) {
            const __m128i mean = _mm_mulhrs_epi16(window_8bit(rows, x).s, c1310);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(mean, mean));
        });
    });
}

void sse41_box_mean_5x5_16bit(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    // 41 / 1024 is slightly above 1 / 25, and the two shifted terms take off most of the excess
    // without a division. A flat area of 1000 gives S = 25000, then 1025000 - 781 - 195 = 1024024,
    // and 1000 after the final shift.
    const __m128i c41 = _mm_set1_epi32(41);
    for_each_row(dst, src, 2, 8, [&](std::uint8_t* out, const std::uint8_t* const* rows) {
        interior_blocks(src.width, 4, [&](int x) {
            const __m128i s = window_16bit(rows, x).s;
            // (41 S - S/32 - S/128) / 1024, saturated: an all-white window gives 65536
            const __m128i t = _mm_sub_epi32(_mm_sub_epi32(_mm_mullo_epi32(s, c41), _mm_srli_epi32(s, 5)), _mm_srli_epi32(s, 7));
            const __m128i mean = _mm_srli_epi32(t, 10);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * x), _mm_packus_epi32(mean, mean));
        });
    });
}

} // namespace img_filter

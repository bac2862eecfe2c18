// SSE4.1 tone mapping of 16-bit and float Bayer mosaics, four samples per
// step. Each line runs in groups of four while the group's right neighbour
// (x + 4) lies inside the line, so a group reads only samples that are still
// input values; the last one to four samples take the scalar path with the
// same arithmetic, from input values held back before the line is rewritten.

#include <cstring>

#include <smmintrin.h>

#include "image_pipeline/kernels/sse41_helpers.h"
#include "image_pipeline/kernels/tone_mapping.h"

namespace img_filter {

using namespace img::fcc;

namespace {

__m128 refined_reciprocal(__m128 d)
{
    const __m128 r0 = _mm_rcp_ps(d);
    return _mm_sub_ps(_mm_add_ps(r0, r0), _mm_mul_ps(_mm_mul_ps(d, r0), r0));
}

// The neighbour-line samples of the four columns x0..x0+3 (x0 even) from
// that line's samples at x0..x0+3 (at) and x0+1..x0+4 (next). Type A takes
// x+1 at even and x at odd columns, type B x at even and x+1 at odd ones.
__m128i neighbours_epi32(__m128i at, __m128i next, bool type_a)
{
    if (type_a)
        return _mm_shuffle_epi32(next, _MM_SHUFFLE(2, 2, 0, 0));
    return _mm_blend_epi16(_mm_shuffle_epi32(next, _MM_SHUFFLE(3, 1, 1, 1)), at, 0x03);
}

__m128 neighbours_ps(__m128 at, __m128 next, bool type_a)
{
    if (type_a)
        return _mm_shuffle_ps(next, next, _MM_SHUFFLE(2, 2, 0, 0));
    return _mm_blend_ps(_mm_shuffle_ps(next, next, _MM_SHUFFLE(3, 1, 1, 1)), at, 0x1);
}

// Column of the neighbour line for column x of a line of width w; a column
// past the line is replaced by w - 2.
int neighbour_column(int x, int w, bool type_a)
{
    const int c = x + (((x & 1) == 0) == type_a ? 1 : 0);
    return c >= w ? w - 2 : c;
}

template <typename Sample>
Sample load_sample(const std::uint8_t* line, int x)
{
    Sample v;
    std::memcpy(&v, line + std::size_t(x) * sizeof(Sample), sizeof v);
    return v;
}

template <typename Sample>
void store_sample(std::uint8_t* line, int x, Sample v)
{
    std::memcpy(line + std::size_t(x) * sizeof(Sample), &v, sizeof v);
}

// --- 16-bit -------------------------------------------------------------------

struct bayer16_constants {
    const float* table; // curve x 65535
    __m128 s, o;
};

std::uint16_t bayer16_scalar(const bayer16_constants& k, std::uint16_t p, std::uint16_t right, std::uint16_t n)
{
    const int luminance = ((p + right + n) * 2730) >> 13;
    const __m128 pv = _mm_set_ss(static_cast<float>(p));
    const __m128 d = _mm_add_ss(_mm_set_ss(k.table[luminance]), pv);
    const __m128 r0 = _mm_rcp_ss(d);
    const __m128 r = _mm_sub_ss(_mm_add_ss(r0, r0), _mm_mul_ss(_mm_mul_ss(d, r0), r0));
    __m128 result = _mm_add_ss(_mm_mul_ss(_mm_mul_ss(k.s, pv), r), k.o);
    result = _mm_min_ss(_mm_max_ss(result, _mm_setzero_ps()), _mm_set_ss(65535.0f));
    return static_cast<std::uint16_t>(_mm_cvtss_si32(result));
}

void bayer16_group(const bayer16_constants& k, std::uint8_t* line, const std::uint8_t* below, int x0, bool type_a)
{
    const auto at = [](const std::uint8_t* l, int x) {
        return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l + 2 * std::size_t(x))));
    };
    const __m128i p = at(line, x0);
    const __m128i right = at(line, x0 + 1);
    const __m128i n = neighbours_epi32(at(below, x0), at(below, x0 + 1), type_a);
    const __m128i sum = _mm_add_epi32(_mm_add_epi32(p, right), n);
    const __m128i luminance = _mm_srli_epi32(_mm_mullo_epi32(sum, _mm_set1_epi32(2730)), 13);
    const __m128 curve = _mm_setr_ps(k.table[_mm_extract_epi32(luminance, 0)], k.table[_mm_extract_epi32(luminance, 1)],
                                     k.table[_mm_extract_epi32(luminance, 2)], k.table[_mm_extract_epi32(luminance, 3)]);
    const __m128 pv = _mm_cvtepi32_ps(p);
    const __m128 r = refined_reciprocal(_mm_add_ps(curve, pv));
    __m128 result = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(k.s, pv), r), k.o);
    // Limited before the conversion, which would turn huge values negative.
    result = _mm_min_ps(_mm_max_ps(result, _mm_setzero_ps()), _mm_set1_ps(65535.0f));
    const __m128i words = _mm_packus_epi32(_mm_cvtps_epi32(result), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(line + 2 * std::size_t(x0)), words);
}

// --- float --------------------------------------------------------------------

struct float_constants {
    const float* curve;
    __m128 s, o;
};

__m128 curve_index_ps(__m128 sum)
{
    // NaN and negative sums to 0, sums beyond the curve to its last entry.
    const __m128 t = _mm_max_ps(_mm_mul_ps(sum, _mm_set1_ps(21845.0f)), _mm_setzero_ps());
    return _mm_min_ps(t, _mm_set1_ps(65536.0f));
}

float float_scalar(const float_constants& k, float p, float right, float n)
{
    const __m128 pv = _mm_set_ss(p);
    const __m128 sum = _mm_add_ss(_mm_add_ss(pv, _mm_set_ss(right)), _mm_set_ss(n));
    const int luminance = _mm_cvtss_si32(curve_index_ps(sum));
    const __m128 d = _mm_add_ss(_mm_set_ss(k.curve[luminance]), pv);
    const __m128 r0 = _mm_rcp_ss(d);
    const __m128 r = _mm_sub_ss(_mm_add_ss(r0, r0), _mm_mul_ss(_mm_mul_ss(d, r0), r0));
    const __m128 result = _mm_add_ss(_mm_mul_ss(_mm_mul_ss(k.s, pv), r), k.o);
    return _mm_cvtss_f32(_mm_max_ss(_mm_min_ss(result, _mm_set_ss(1.0f)), _mm_setzero_ps()));
}

void float_group(const float_constants& k, std::uint8_t* line, const std::uint8_t* below, int x0, bool type_a)
{
    const auto at = [](const std::uint8_t* l, int x) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(l + 4 * std::size_t(x)));
    };
    const __m128 p = at(line, x0);
    const __m128 right = at(line, x0 + 1);
    const __m128 n = neighbours_ps(at(below, x0), at(below, x0 + 1), type_a);
    const __m128i luminance = _mm_cvtps_epi32(curve_index_ps(_mm_add_ps(_mm_add_ps(p, right), n)));
    const __m128 curve = _mm_setr_ps(k.curve[_mm_extract_epi32(luminance, 0)], k.curve[_mm_extract_epi32(luminance, 1)],
                                     k.curve[_mm_extract_epi32(luminance, 2)], k.curve[_mm_extract_epi32(luminance, 3)]);
    const __m128 r = refined_reciprocal(_mm_add_ps(curve, p));
    const __m128 result = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(k.s, p), r), k.o);
    // minps and maxps give their second operand for NaN: NaN becomes 1, then stays.
    _mm_storeu_ps(reinterpret_cast<float*>(line + 4 * std::size_t(x0)),
                  _mm_max_ps(_mm_min_ps(result, _mm_set1_ps(1.0f)), _mm_setzero_ps()));
}

// Line driver shared by both kernels. last_column_w2 selects the float
// kernel's last-column rule (a missing column replaced by w - 2 in either
// row type) over the portable one.
template <typename Sample, typename Constants, typename Group, typename Scalar>
void run_lines(const img::img_descriptor& image, std::uint8_t* scratch, const Constants& k, Group group,
               Scalar scalar, bool last_column_w2)
{
    const int w = image.width;
    const int h = image.height;
    std::memcpy(scratch, line_of(image.planes[0], h - 2), std::size_t(w) * sizeof(Sample));
    const bool even_a = tonemap_detail::even_lines_type_a(image.fourcc);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        const std::uint8_t* below = y + 1 < h ? line_of(image.planes[0], y + 1) : scratch;
        const bool type_a = ((y & 1) == 0) == even_a;
        const Sample before_last = load_sample<Sample>(line, w - 2);
        int x = 0;
        for (; x + 4 < w; x += 4)
            group(k, line, below, x, type_a);
        for (; x < w; ++x) {
            const bool last = x == w - 1;
            const Sample p = load_sample<Sample>(line, x);
            const Sample right = last ? before_last : load_sample<Sample>(line, x + 1);
            int c = neighbour_column(x, w, type_a);
            if (last && !last_column_w2)
                c = type_a ? w - 1 : w - 2;
            store_sample<Sample>(line, x, scalar(k, p, right, load_sample<Sample>(below, c)));
        }
    }
}

} // namespace

inplace_kernel sse41_tonemapping_lookup(img::img_type image)
{
    if (image.width < 16 || image.height < 2)
        return nullptr;
    switch (image.fourcc) {
    case BG16:
    case GB16:
    case BA16:
    case RG16:
        return sse41_tonemap_bayer16;
    case BGf0:
    case GBf0:
    case BAf0:
    case RGf0:
        return sse41_tonemap_bayer_float;
    default:
        return nullptr;
    }
}

void sse41_tonemap_bayer16(const img::img_descriptor& image, const tonemapping_kernel_params& params)
{
    if (image.width < 16 || !tonemap_detail::bayer_call_fits(image, params))
        return;
    const tonemapping_factors& f = *params.tonemapping_factors;
    const bayer16_constants k{tonemap_detail::state_of(params)->curve.float_table(f),
                              _mm_set1_ps(f.scale * 65535.0f), _mm_set1_ps(f.offset * 65535.0f)};
    run_lines<std::uint16_t>(image, static_cast<std::uint8_t*>(params.scratch), k, bayer16_group, bayer16_scalar,
                             false);
}

void sse41_tonemap_bayer_float(const img::img_descriptor& image, const tonemapping_kernel_params& params)
{
    if (image.width < 16 || !tonemap_detail::bayer_call_fits(image, params))
        return;
    const tonemapping_factors& f = *params.tonemapping_factors;
    tonemapping_curve& curve = tonemap_detail::state_of(params)->curve;
    curve.ensure(f);
    const float_constants k{curve.entries, _mm_set1_ps(f.scale), _mm_set1_ps(f.offset)};
    run_lines<float>(image, static_cast<std::uint8_t*>(params.scratch), k, float_group, float_scalar, true);
}

} // namespace img_filter

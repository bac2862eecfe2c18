// SSE4.1 demosaic kernels. Compiled alone with -msse4.1; holds kernels only
// and calls nothing inline from shared headers, so that no SSE4.1 copy of a
// shared function can replace the portable one at link time.

#include "image_pipeline/kernels/demosaic_matrix.h"

#include <smmintrin.h>

#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

using demosaic_detail::source_lines;

// One line's coefficients for four lanes: even lanes (even columns) take the
// row type's site, odd lanes its partner's.
struct lane_coeffs {
    // The first index is the output row, the second the term of the sum; offset is added once per
    // row. Lanes 0 and 2 belong to even columns, lanes 1 and 3 to odd ones, so these vectors fit
    // only pixel groups that start at an even column.
    __m128 w[3][6];
    __m128 offset[3];
};

// The two sites of one Bayer row differ only in the lowest bit of their index, so row_type ^ 1
// finds the partner: 2 gives 3 and 3 gives 2. _mm_setr_ps puts its first argument in lane 0, which
// keeps the even column first; _mm_set_ps would swap the sites.
void make_lane_coeffs(lane_coeffs& out, const site_kernels& k, int row_type)
{
    const site_kernel& e = k.sites[row_type];
    const site_kernel& o = k.sites[row_type ^ 1];
    for (int r = 0; r < 3; ++r) {
        for (int t = 0; t < 6; ++t)
            out.w[r][t] = _mm_setr_ps(e.taps[r][t], o.taps[r][t], e.taps[r][t], o.taps[r][t]);
        out.offset[r] = _mm_setr_ps(e.offsets[r], o.offsets[r], e.offsets[r], o.offsets[r]);
    }
}

// ((w4 t4 + w6 t6) + (w1 t1 + w3 t3)) + ((w2 t2 + offset) + w5 t5), terms numbered from 1.
__m128 evaluate(const lane_coeffs& c, int r, const __m128* t)
{
    // Float addition is not associative, so the grouping of these sums is part of the result.
    // Adding in another order can change the last bit and, near a tie, the rounded pixel.
    const __m128 a = _mm_add_ps(_mm_mul_ps(c.w[r][3], t[3]), _mm_mul_ps(c.w[r][5], t[5]));
    const __m128 b = _mm_add_ps(_mm_mul_ps(c.w[r][0], t[0]), _mm_mul_ps(c.w[r][2], t[2]));
    const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c.w[r][1], t[1]), c.offset[r]), _mm_mul_ps(c.w[r][4], t[4]));
    return _mm_add_ps(_mm_add_ps(a, b), d);
}

// Rounds to nearest (ties to even) within [0, max]; maxps answers its second
// operand for a NaN, so NaN becomes 0. Clamping before the conversion keeps
// huge values from turning into the conversion's INT_MIN.
__m128i to_int(__m128 v, __m128 max)
{
    // The value must stay the first operand of maxps, or a NaN would pass through. The conversion
    // follows the current MXCSR rounding mode, which is nearest-even by default: 2.5 gives 2, 3.5
    // gives 4, and 255.7 is first cut to 255.
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), max));
}

// Eight bytes from p as eight 16-bit lanes.
__m128i load8_u8(const std::uint8_t* p)
{
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Three rows of eight pixels from column x (even) as saturated 16-bit lanes.
// Each half-group loads its own bytes: holding the loads of all 16 pixels
// would not fit the 16 vector registers.
void eight_bayer8(const source_lines& l, int x, const lane_coeffs& c, __m128i* rows)
{
    const __m128i zero = _mm_setzero_si128();
    // The order has to match the taps: centre, left and right, two left and two right, above and
    // below, the four diagonals, two above and two below. Adding in 16 bits cannot overflow, as
    // the largest sum is 4 * 255 = 1020. Columns x - 2 to x + 9 are read.
    const __m128i t16[6] = {
        load8_u8(l.s + x),
        _mm_add_epi16(load8_u8(l.s + x - 1), load8_u8(l.s + x + 1)),
        _mm_add_epi16(load8_u8(l.s + x - 2), load8_u8(l.s + x + 2)),
        _mm_add_epi16(load8_u8(l.u1 + x), load8_u8(l.d1 + x)),
        _mm_add_epi16(_mm_add_epi16(load8_u8(l.d1 + x - 1), load8_u8(l.d1 + x + 1)),
                      _mm_add_epi16(load8_u8(l.u1 + x - 1), load8_u8(l.u1 + x + 1))),
        _mm_add_epi16(load8_u8(l.u2 + x), load8_u8(l.d2 + x)),
    };
    const __m128 max = _mm_set1_ps(255.0f);
    __m128 t[6];
    // Interleaving with zero widens the unsigned sums of the first four pixels to 32 bits, ready
    // for the float conversion.
    for (int j = 0; j < 6; ++j)
        t[j] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(t16[j], zero));
    const __m128i lo0 = to_int(evaluate(c, 0, t), max);
    const __m128i lo1 = to_int(evaluate(c, 1, t), max);
    const __m128i lo2 = to_int(evaluate(c, 2, t), max);
    // t is reused for the upper four pixels, so lo0 to lo2 must be finished before this loop. Lane
    // 0 is now column x + 4, still even, and the same coefficients apply.
    for (int j = 0; j < 6; ++j)
        t[j] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(t16[j], zero));
    rows[0] = _mm_packs_epi32(lo0, to_int(evaluate(c, 0, t), max));
    rows[1] = _mm_packs_epi32(lo1, to_int(evaluate(c, 1, t), max));
    rows[2] = _mm_packs_epi32(lo2, to_int(evaluate(c, 2, t), max));
}

// 16 pixels of an 8-bit Bayer line from column x0 (even): three rows of 16
// saturated bytes.
void group_bayer8(const source_lines& l, int x0, const lane_coeffs& c, __m128i out[3])
{
    __m128i lo[3], hi[3];
    // Both halves start at an even column, as the coefficients need. Together they read columns x0
    // - 2 to x0 + 17, so x0 may be at most width - 18.
    eight_bayer8(l, x0, c, lo);
    eight_bayer8(l, x0 + 8, c, hi);
    for (int r = 0; r < 3; ++r)
        out[r] = _mm_packus_epi16(lo[r], hi[r]);
}

// 8 pixels of a 16-bit Bayer line from column x0 (even): three rows of 8
// saturated u16.
void group_bayer16(const source_lines& l, int x0, const lane_coeffs& c, __m128i out[3])
{
    // Lines are byte pointers, so the column is doubled to address 16-bit samples. The furthest
    // load, dx = 2, ends at column x0 + 9.
    const auto at = [x0](const std::uint8_t* line, int dx) { return load(line + 2 * (x0 + dx)); };
    const __m128i s_m2 = at(l.s, -2), s_m1 = at(l.s, -1), s_0 = at(l.s, 0), s_p1 = at(l.s, 1), s_p2 = at(l.s, 2);
    const __m128i u1_m1 = at(l.u1, -1), u1_0 = at(l.u1, 0), u1_p1 = at(l.u1, 1);
    const __m128i d1_m1 = at(l.d1, -1), d1_0 = at(l.d1, 0), d1_p1 = at(l.d1, 1);
    const __m128i u2_0 = at(l.u2, 0), d2_0 = at(l.d2, 0);
    const __m128 max = _mm_set1_ps(65535.0f);

    __m128i res[3][2];
    for (int h = 0; h < 2; ++h) {
        // Selects the low or high four samples and widens them before any addition: four diagonals
        // can reach 4 * 65535 = 262140, too much for 16 bits but still exact in a float.
        const auto widen = [&](__m128i v) { return _mm_cvtepu16_epi32(h == 0 ? v : _mm_srli_si128(v, 8)); };
        __m128 t[6];
        t[0] = _mm_cvtepi32_ps(widen(s_0));
        t[1] = _mm_cvtepi32_ps(_mm_add_epi32(widen(s_m1), widen(s_p1)));
        t[2] = _mm_cvtepi32_ps(_mm_add_epi32(widen(s_m2), widen(s_p2)));
        t[3] = _mm_cvtepi32_ps(_mm_add_epi32(widen(u1_0), widen(d1_0)));
        t[4] = _mm_cvtepi32_ps(_mm_add_epi32(_mm_add_epi32(widen(d1_m1), widen(d1_p1)),
                                             _mm_add_epi32(widen(u1_m1), widen(u1_p1))));
        t[5] = _mm_cvtepi32_ps(_mm_add_epi32(widen(u2_0), widen(d2_0)));
        for (int r = 0; r < 3; ++r)
            res[r][h] = to_int(evaluate(c, r, t), max);
    }
    // The unsigned pack keeps the full range up to 65535; a signed one would cut everything above
    // 32767.
    for (int r = 0; r < 3; ++r)
        out[r] = _mm_packus_epi32(res[r][0], res[r][1]);
}

// bgr3, bgr4, yu8p and yv12 instantiate run_bayer8, rgb6 and yugp run_bayer16. The final branch in
// each is a plain else, so a new kind without its own branch would be stored as yv12 or yugp.
enum class dst_kind { bgr3, bgr4, yu8p, yv12, rgb6, yugp };

// Group starts from column 2 on; the last group is moved back to end at
// column width - 3 and recomputes a few pixels with identical results.
template <typename Group>
void for_each_group(int width, int group, Group fn)
{
    // With width 40 and group 16, last is 22 and the starts are 2, 18 and 22, covering columns 2
    // to 37. The width must be at least group + 4; below that, last drops under 2 and the loads
    // would begin before the line. An even width keeps last even.
    const int last = width - 2 - group;
    for (int x0 = 2;; x0 += group) {
        if (x0 > last)
            x0 = last;
        fn(x0);
        if (x0 == last)
            return;
    }
}

template <dst_kind Kind>
void run_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src, const transform::transform_params& params)
{
    // 20 is the smallest width that holds one group of 16 plus two columns on either side. A
    // rejected image returns silently with dst untouched.
    if (src.width < 20 || src.height < 2 || dst.width != src.width || dst.height != src.height)
        return;
    site_kernels coeffs;
    make_step_color_matrix(coeffs, params, dst.fourcc, 255.0f);
    const int width = src.width;
    const int half_width = width / 2;
    // Sites alternate between rows as well as columns, so one table serves even lines and one odd
    // lines, picked by y & 1. Both are built once, before the loop.
    lane_coeffs lanes[2];
    make_lane_coeffs(lanes[0], coeffs, demosaic_detail::bayer_row_type(src.fourcc, false));
    make_lane_coeffs(lanes[1], coeffs, demosaic_detail::bayer_row_type(src.fourcc, true));
    // Only the "YV12" kernel uses its sums; the others allocate nothing.
    demosaic_detail::chroma_sums sums(Kind == dst_kind::yv12 ? half_width : 0);
    const __m128i ones = _mm_set1_epi8(1);

    for (int y = 0; y < src.height; ++y) {
        // The first and last rows take the same path as the others, so the vertical neighbours of
        // border rows depend entirely on the lines chosen here.
        const source_lines l = demosaic_detail::select_source_lines(src, y);
        const lane_coeffs& c = lanes[y & 1];
        std::uint8_t* p0 = line_of(dst.planes[0], y);
        for_each_group(width, 16, [&](int x0) {
            __m128i out[3];
            group_bayer8(l, x0, c, out);
            if constexpr (Kind == dst_kind::bgr3) {
                sse41_store_bgr3(p0 + 3 * x0, out[2], out[1], out[0]);
            } else if constexpr (Kind == dst_kind::bgr4) {
                sse41_store_bgr4(p0 + 4 * x0, out[2], out[1], out[0]);
            } else if constexpr (Kind == dst_kind::yu8p) {
                store(p0 + x0, out[0]);
                store(line_of(dst.planes[1], y) + x0, out[1]);
                store(line_of(dst.planes[2], y) + x0, out[2]);
            } else {
                store(p0 + x0, out[0]);
                // maddubs takes its first operand as unsigned and its second as signed. With the
                // operands swapped, samples of 128 and more would count as negative.
                const __m128i u = _mm_maddubs_epi16(out[1], ones); // pair sums, 8 x u16
                const __m128i v = _mm_maddubs_epi16(out[2], ones);
                auto* su = reinterpret_cast<__m128i*>(sums.u + x0 / 2);
                auto* sv = reinterpret_cast<__m128i*>(sums.v + x0 / 2);
                // Even lines only park their pair sums; the odd line below completes each 2x2
                // block. Odd lines never write the buffer, so the overlapping last group finds the
                // same sums again.
                if ((y & 1) == 0) {
                    _mm_storeu_si128(su, u);
                    _mm_storeu_si128(sv, v);
                } else {
                    // Dividing once, after all four samples are added, truncates only once: 10 +
                    // 11 + 11 + 11 = 43 gives 10. The sum is at most 1020 and fits 16 bits.
                    const __m128i u4 = _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(su), u), 2);
                    const __m128i v4 = _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(sv), v), 2);
                    // YV12 stores V before U, so u goes to plane 2 and v to plane 1, unlike the
                    // planar branch above. Only eight bytes are written, one for each two columns.
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(line_of(dst.planes[2], y / 2) + x0 / 2),
                                     _mm_packus_epi16(u4, u4));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(line_of(dst.planes[1], y / 2) + x0 / 2),
                                     _mm_packus_epi16(v4, v4));
                }
            }
        });
        // The groups leave columns 0, 1, width - 2 and width - 1 to this step. The last argument
        // is the number of bytes per pixel in the line.
        if constexpr (Kind == dst_kind::bgr3) {
            demosaic_detail::fill_line_edges(p0, width, 3);
        } else if constexpr (Kind == dst_kind::bgr4) {
            demosaic_detail::fill_line_edges(p0, width, 4);
        } else if constexpr (Kind == dst_kind::yu8p) {
            for (int plane = 0; plane < 3; ++plane)
                demosaic_detail::fill_line_edges(line_of(dst.planes[plane], y), width, 1);
        } else {
            demosaic_detail::fill_line_edges(p0, width, 1);
            // Chroma rows exist only after an odd line. Halved, the groups cover chroma columns 1
            // to half_width - 2, leaving one at each end.
            if (y & 1) {
                demosaic_detail::fill_chroma_edges(line_of(dst.planes[1], y / 2), half_width);
                demosaic_detail::fill_chroma_edges(line_of(dst.planes[2], y / 2), half_width);
            }
        }
    }
}

// Follows run_bayer8 with groups of 8 pixels and a white level of 65535, the same value
// group_bayer16 clamps to. No line depends on an earlier one here, as no chroma is averaged.
template <dst_kind Kind>
void run_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src, const transform::transform_params& params)
{
    // One group of 8 plus two columns on either side gives the minimum of 12.
    if (src.width < 12 || src.height < 2 || dst.width != src.width || dst.height != src.height)
        return;
    site_kernels coeffs;
    make_step_color_matrix(coeffs, params, dst.fourcc, 65535.0f);
    const int width = src.width;
    lane_coeffs lanes[2];
    make_lane_coeffs(lanes[0], coeffs, demosaic_detail::bayer_row_type(src.fourcc, false));
    make_lane_coeffs(lanes[1], coeffs, demosaic_detail::bayer_row_type(src.fourcc, true));

    for (int y = 0; y < src.height; ++y) {
        const source_lines l = demosaic_detail::select_source_lines(src, y);
        const lane_coeffs& c = lanes[y & 1];
        std::uint8_t* p0 = line_of(dst.planes[0], y);
        for_each_group(width, 8, [&](int x0) {
            __m128i out[3];
            group_bayer16(l, x0, c, out);
            // An interleaved pixel takes 8 bytes, hence 8 * x0; a planar sample takes 2.
            if constexpr (Kind == dst_kind::rgb6) {
                sse41_store_rgb6(p0 + 8 * x0, out[2], out[1], out[0]);
            } else {
                store(p0 + 2 * x0, out[0]);
                store(line_of(dst.planes[1], y) + 2 * x0, out[1]);
                store(line_of(dst.planes[2], y) + 2 * x0, out[2]);
            }
        });
        if constexpr (Kind == dst_kind::rgb6) {
            demosaic_detail::fill_line_edges(p0, width, 8);
        } else {
            for (int plane = 0; plane < 3; ++plane)
                demosaic_detail::fill_line_edges(line_of(dst.planes[plane], y), width, 2);
        }
    }
}

} // namespace

void sse41_demosaic_matrix_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                                  const transform::transform_params& params)
{
    // Turns the run-time format into a template argument, so the per-group branches are settled at
    // compile time. Other formats, YV12 included, leave dst untouched.
    switch (dst.fourcc) {
    case img::fcc::BGR3: run_bayer8<dst_kind::bgr3>(dst, src, params); break;
    case img::fcc::BGR4: run_bayer8<dst_kind::bgr4>(dst, src, params); break;
    case img::fcc::YU8p: run_bayer8<dst_kind::yu8p>(dst, src, params); break;
    default: break;
    }
}

void sse41_demosaic_matrix_yv12(const img::img_descriptor& dst, const img::img_descriptor& src,
                                const transform::transform_params& params)
{
    if (dst.fourcc == img::fcc::YV12)
        run_bayer8<dst_kind::yv12>(dst, src, params);
}

void sse41_demosaic_matrix_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src,
                                   const transform::transform_params& params)
{
    switch (dst.fourcc) {
    case img::fcc::RGB6: run_bayer16<dst_kind::rgb6>(dst, src, params); break;
    case img::fcc::YUGp: run_bayer16<dst_kind::yugp>(dst, src, params); break;
    default: break;
    }
}

} // namespace img_filter

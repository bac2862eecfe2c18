/*
 * Turns Bayer lines into packed BGR pixels, 16 columns per step, taking the green at red and blue
 * sites along the direction that varies less. A kernel hands its line function to run_lines; that
 * function calls dispatch, which picks a line<> instance by row type, colour matrix, green fix and
 * pixel size. line<> covers the width with block<> calls, and each block interpolates from the
 * line and its two neighbours, optionally applies the matrix and stores. The outermost columns are
 * copied from their neighbours last, because they lack a real outer neighbour.
 */
#include <cstring>

#include "image_pipeline/kernels/demosaic_edge.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {

namespace {

// Columns x0 - 1, x0 and x0 + 1 of 16 lanes. Left of column 0 reads as 0;
// right of the last column the lane repeats nothing useful, and both land
// only in border columns that the line's copies overwrite.
struct taps {
    __m128i left, mid, right;
};

// The shifted forms keep each load inside the line. With w = 18 and x0 = 2, the right neighbours
// would be bytes 3 .. 18, one past the end, so lane 15 gets 0 instead.
taps load_taps(const std::uint8_t* line, int x0, int w)
{
    const __m128i mid = load(line + x0);
    const __m128i left = x0 > 0 ? load(line + x0 - 1) : _mm_slli_si128(mid, 1);
    const __m128i right = x0 + 17 <= w ? load(line + x0 + 1) : _mm_srli_si128(mid, 1);
    return {left, mid, right};
}

__m128i absdiff(__m128i a, __m128i b)
{
    // Saturation makes at least one of the two differences 0, so the OR is the absolute
    // difference: 10 and 13 give 0 | 3 = 3.
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// Unsigned byte a < b.
__m128i less(__m128i a, __m128i b)
{
    // SSE orders bytes only as signed, so min(a, b) == a stands for a <= b, and the equal lanes
    // are then removed.
    return _mm_andnot_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(_mm_min_epu8(a, b), a));
}

// One output channel as c[0] r + c[1] g + c[2] b, with coefficients in 64ths: {64, 0, 0} and r =
// 200 give 12800 >> 6 = 200. The shift drops the fraction. Three products of a 16-bit coefficient
// and a byte stay near 25 million, well inside a 32-bit lane.
__m128i matrix_row(const std::int16_t* c, __m128i r, __m128i g, __m128i b)
{
    const __m128i c0 = _mm_set1_epi32(c[0]), c1 = _mm_set1_epi32(c[1]), c2 = _mm_set1_epi32(c[2]);
    __m128i out[4];
    for (int q = 0; q < 4; ++q) {
        // Bytes 4q .. 4q + 3 widened to 32-bit lanes.
        const __m128i sel = _mm_setr_epi8(char(4 * q), -1, -1, -1, char(4 * q + 1), -1, -1, -1, char(4 * q + 2), -1,
                                          -1, -1, char(4 * q + 3), -1, -1, -1);
        const __m128i rq = _mm_shuffle_epi8(r, sel), gq = _mm_shuffle_epi8(g, sel), bq = _mm_shuffle_epi8(b, sel);
        __m128i sum = _mm_add_epi32(_mm_mullo_epi32(rq, c0), _mm_mullo_epi32(gq, c1));
        sum = _mm_add_epi32(sum, _mm_mullo_epi32(bq, c2));
        // Negative sums give 0; the rest shift and saturate in the packs.
        out[q] = _mm_srai_epi32(_mm_max_epi32(sum, _mm_setzero_si128()), 6);
    }
    return _mm_packus_epi16(_mm_packs_epi32(out[0], out[1]), _mm_packs_epi32(out[2], out[3]));
}

// Computes columns x0 .. x0 + 15. With stream set, the output address must be a multiple of 16.
template <int RowType, bool Matrix, bool Fix, int Bpp>
void block(const demosaic_edge_lines& l, int x0, int w, const demosaic_edge_coeffs& k, bool stream)
{
    const taps p = load_taps(l.prev, x0, w), c = load_taps(l.cur, x0, w), n = load_taps(l.next, x0, w);
    const __m128i h = _mm_avg_epu8(c.left, c.right), v = _mm_avg_epu8(p.mid, n.mid);
    const __m128i dh = absdiff(c.left, c.right), dv = absdiff(p.mid, n.mid);
    __m128i edge = _mm_avg_epu8(h, v);
    // Equal differences leave both masks clear and keep the mean of h and v. With 100 and 104
    // beside the sample and 20 and 200 above and below it, dh = 4 is less than dv = 180, so the
    // result is h = 102.
    edge = _mm_blendv_epi8(edge, h, less(dh, dv));
    edge = _mm_blendv_epi8(edge, v, less(dv, dh));
    // Each average rounds up, so the result can exceed the exact mean: corners 0, 1, 0, 0 give 1.
    const __m128i diag = _mm_avg_epu8(_mm_avg_epu8(p.left, p.right), _mm_avg_epu8(n.left, n.right));
    __m128i green = c.mid;
    if constexpr (Fix) {
        const __m128i six = _mm_set1_epi8(6), zero = _mm_setzero_si128();
        // Subtracting 6 with saturation leaves 0 exactly for differences up to 6. Where both tests
        // pass, a green sample is averaged with its diagonal neighbours, which are green too;
        // colour sites are unaffected because edge replaces green there.
        const __m128i near = _mm_and_si128(_mm_cmpeq_epi8(_mm_subs_epu8(absdiff(p.left, p.right), six), zero),
                                           _mm_cmpeq_epi8(_mm_subs_epu8(absdiff(p.left, n.left), six), zero));
        green = _mm_blendv_epi8(green, _mm_avg_epu8(c.mid, diag), near);
    }
    // Lane parity is column parity: blocks start on even columns.
    const __m128i odd = _mm_set1_epi16(static_cast<short>(0xFF00));
    const bool blue_row = RowType < 2;
    const bool colour_odd = RowType == 1 || RowType == 2; // the R or B sample sits in odd columns
    const __m128i colour_mask = colour_odd ? odd : _mm_xor_si128(odd, _mm_set1_epi8(-1));
    // At the colour sample: own = cur, other = diag, green = edge. At green:
    // the colour of this row from the same line, the other from above/below.
    const __m128i g = _mm_blendv_epi8(green, edge, colour_mask);
    // For RowType 0 (B G) the mask selects even columns: there own is the B sample and other the
    // diagonal R mean, while in odd columns h supplies B and v supplies R.
    const __m128i own = _mm_blendv_epi8(h, c.mid, colour_mask);
    const __m128i other = _mm_blendv_epi8(v, diag, colour_mask);
    __m128i r = blue_row ? other : own, b = blue_row ? own : other, gg = g;
    if constexpr (Matrix) {
        // All three rows need the unconverted r, gg and b, so none is replaced until the last is
        // computed.
        const __m128i r2 = matrix_row(k.c, r, gg, b), g2 = matrix_row(k.c + 3, r, gg, b), b2 = matrix_row(k.c + 6, r, gg, b);
        r = r2, gg = g2, b = b2;
    }
    std::uint8_t* out = l.dst + std::size_t(x0) * Bpp;
    if constexpr (Bpp == 3) {
        sse41_store_bgr3(out, b, gg, r);
    } else if (stream) {
        const __m128i a = _mm_set1_epi8(-1);
        const __m128i bg_lo = _mm_unpacklo_epi8(b, gg), bg_hi = _mm_unpackhi_epi8(b, gg);
        const __m128i ra_lo = _mm_unpacklo_epi8(r, a), ra_hi = _mm_unpackhi_epi8(r, a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(bg_lo, ra_lo));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(bg_lo, ra_lo));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), _mm_unpacklo_epi16(bg_hi, ra_hi));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), _mm_unpackhi_epi16(bg_hi, ra_hi));
    } else {
        sse41_store_bgr4(out, b, gg, r);
    }
}

template <int RowType, bool Matrix, bool Fix, int Bpp>
void line(const demosaic_edge_lines& l, int w, const demosaic_edge_coeffs& k)
{
    // Full blocks of an aligned "BGR4" line go out with streaming stores;
    // overlapped columns get the same bytes twice, so order does not matter.
    const bool aligned = Bpp == 4 && (reinterpret_cast<std::uintptr_t>(l.dst) & 15) == 0;
    int x0 = 0;
    // w = 34 gives blocks at 0 and 16 and the last one at 18; w = 32 gives 0 and the last at 16.
    for (; x0 + 18 <= w; x0 += 16)
        block<RowType, Matrix, Fix, Bpp>(l, x0, w, k, aligned);
    // Not streamed, as its address need not be a multiple of 16: with w = 18 it starts at pixel 2,
    // byte 8.
    block<RowType, Matrix, Fix, Bpp>(l, w - 16, w, k, false);
    // Must follow the blocks: it copies the finished pixels of columns 1 and w - 2.
    std::memcpy(l.dst, l.dst + Bpp, Bpp);
    std::memcpy(l.dst + std::size_t(w - 1) * Bpp, l.dst + std::size_t(w - 2) * Bpp, Bpp);
}

template <int Bpp>
void dispatch(int row_type, const demosaic_edge_lines& l, int w, const demosaic_edge_coeffs& k)
{
    using fn = void (*)(const demosaic_edge_lines&, int, const demosaic_edge_coeffs&);
    static constexpr fn table[4][2][2] = {
        {{line<0, false, false, Bpp>, line<0, false, true, Bpp>}, {line<0, true, false, Bpp>, line<0, true, true, Bpp>}},
        {{line<1, false, false, Bpp>, line<1, false, true, Bpp>}, {line<1, true, false, Bpp>, line<1, true, true, Bpp>}},
        {{line<2, false, false, Bpp>, line<2, false, true, Bpp>}, {line<2, true, false, Bpp>, line<2, true, true, Bpp>}},
        {{line<3, false, false, Bpp>, line<3, false, true, Bpp>}, {line<3, true, false, Bpp>, line<3, true, true, Bpp>}},
    };
    // The mask keeps the index within the four row types. Both flags are tested here once per
    // line, so block<> has no run-time branch on them.
    table[row_type & 3][k.color_matrix ? 1 : 0][k.green_fix ? 1 : 0](l, w, k);
}

} // namespace

// From 18 columns on, line<> runs a block at column 0 besides the last one. Whatever passes the
// check and is not "BGR3" gets the "BGR4" kernel.
transform_kernel sse41_find_demosaic_edge_kernel(img::img_type dst, img::img_type src)
{
    if (!demosaic_edge_detail::sizes_fit(dst, src, 18))
        return nullptr;
    return dst.fourcc == img::fcc::BGR3 ? sse41_demosaic_edge_bgr3 : sse41_demosaic_edge_bgr4;
}

// width has to be even, so that the last block starts on an even column, and at least 16, as that
// block starts at width - 16.
void sse41_demosaic_edge_line_bgr3(int row_type, const demosaic_edge_lines& lines, int width,
                                   const demosaic_edge_coeffs& coeffs)
{
    dispatch<3>(row_type, lines, width, coeffs);
}

void sse41_demosaic_edge_line_bgr4(int row_type, const demosaic_edge_lines& lines, int width,
                                   const demosaic_edge_coeffs& coeffs)
{
    dispatch<4>(row_type, lines, width, coeffs);
}

void sse41_demosaic_edge_bgr3(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params)
{
    demosaic_edge_detail::run_lines(dst, src, params, sse41_demosaic_edge_line_bgr3);
}

void sse41_demosaic_edge_bgr4(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params)
{
    demosaic_edge_detail::run_lines(dst, src, params, sse41_demosaic_edge_line_bgr4);
}

} // namespace img_filter

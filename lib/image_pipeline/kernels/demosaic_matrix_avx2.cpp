// AVX2 kernels of the matrix demosaic for 8-bit Bayer sources. Compiled alone
// with -mavx2, without -mfma and with -ffp-contract=off: every lane runs the
// SSE4.1 kernels' operations in their order, eight lanes at a time, so the
// bytes are theirs. Holds kernels only (see sse41_helpers.h).

#include "image_pipeline/kernels/demosaic_matrix.h"

#include "image_pipeline/kernels/avx2_helpers.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

using demosaic_detail::source_lines;

// One line's coefficients for eight lanes: even lanes (even columns) take
// the row type's site, odd lanes its partner's.
struct lane_coeffs {
    __m256 w[3][6];
    __m256 offset[3];
};

__m256 alternate(float even, float odd)
{
    return _mm256_setr_ps(even, odd, even, odd, even, odd, even, odd);
}

void make_lane_coeffs(lane_coeffs& out, const site_kernels& k, int row_type)
{
    const site_kernel& e = k.sites[row_type];
    const site_kernel& o = k.sites[row_type ^ 1];
    for (int r = 0; r < 3; ++r) {
        for (int t = 0; t < 6; ++t)
            out.w[r][t] = alternate(e.taps[r][t], o.taps[r][t]);
        out.offset[r] = alternate(e.offsets[r], o.offsets[r]);
    }
}

// ((w4 t4 + w6 t6) + (w1 t1 + w3 t3)) + ((w2 t2 + offset) + w5 t5), terms
// numbered from 1: the SSE4.1 kernels' order.
[[gnu::always_inline]] inline __m256 evaluate(const lane_coeffs& c, int r, const __m256* t)
{
    const __m256 a = _mm256_add_ps(_mm256_mul_ps(c.w[r][3], t[3]), _mm256_mul_ps(c.w[r][5], t[5]));
    const __m256 b = _mm256_add_ps(_mm256_mul_ps(c.w[r][0], t[0]), _mm256_mul_ps(c.w[r][2], t[2]));
    const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(c.w[r][1], t[1]), c.offset[r]),
                                   _mm256_mul_ps(c.w[r][4], t[4]));
    return _mm256_add_ps(_mm256_add_ps(a, b), d);
}

// Rounds to nearest (ties to even); the saturating packs that follow turn
// every value below 0 into 0 and every value above 255 into 255, as the
// SSE4.1 kernels' clamp does. The conversion answers INT_MIN for values of
// 2^31 and more and for NaN, so unless the coefficients bound every result
// below that (Bounded), the upper bound is applied first: minps answers its
// second operand when either is NaN, so a NaN stays NaN, converts to
// INT_MIN and ends as 0, as it does there.
template <bool Bounded>
[[gnu::always_inline]] inline __m256i to_int(__m256 v)
{
    if constexpr (Bounded)
        return _mm256_cvtps_epi32(v);
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_set1_ps(255.0f), v));
}

float magnitude(float v)
{
    return v < 0.0f ? -v : v;
}

// Whether no result can come near 2^31: the offset's and every term's
// largest contribution (terms are sums of at most four bytes) stay below
// 10^9, which leaves room for the roundings of the eleven operations. Not a
// number fails the comparison.
bool results_bounded(const site_kernels& k)
{
    constexpr float largest_term[6] = {255.0f, 510.0f, 510.0f, 510.0f, 1020.0f, 510.0f};
    for (const site_kernel& site : k.sites)
        for (int r = 0; r < 3; ++r) {
            float bound = magnitude(site.offsets[r]);
            for (int t = 0; t < 6; ++t)
                bound += magnitude(site.taps[r][t]) * largest_term[t];
            if (!(bound < 1e9f))
                return false;
        }
    return true;
}

// Sixteen bytes from p as sixteen 16-bit lanes.
[[gnu::always_inline]] inline __m256i load16_u8(const std::uint8_t* p)
{
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Half of sixteen 16-bit terms as floats: pixels 0-3 and 8-11 (Half 0) or
// 4-7 and 12-15 (Half 1). Each lane keeps its pixel's column parity, which
// is all the alternating coefficients ask.
template <int Half>
[[gnu::always_inline]] inline __m256 term_half(__m256i t16)
{
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_cvtepi32_ps(Half == 0 ? _mm256_unpacklo_epi16(t16, zero) : _mm256_unpackhi_epi16(t16, zero));
}

// Eight pixels (one half of the group) of row r, as 32-bit lanes.
template <int Half, bool Bounded>
[[gnu::always_inline]] inline __m256i half_row(const __m256i* t16, const lane_coeffs& c, int r)
{
    __m256 t[6];
    for (int j = 0; j < 6; ++j)
        t[j] = term_half<Half>(t16[j]);
    return to_int<Bounded>(evaluate(c, r, t));
}

// Row r of the group as sixteen 16-bit lanes in pixel order: packs works
// within 128-bit halves, which puts the halves' pixels back in order.
template <bool Bounded>
[[gnu::always_inline]] inline __m256i group_row(const __m256i* t16, const lane_coeffs& c, int r)
{
    return _mm256_packs_epi32(half_row<0, Bounded>(t16, c, r), half_row<1, Bounded>(t16, c, r));
}

// Two rows of sixteen 16-bit lanes to their bytes: row a in the low 128
// bits, row b in the high.
[[gnu::always_inline]] inline __m256i pack_rows(__m256i a, __m256i b)
{
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

// The three rows of 16 pixels of an 8-bit Bayer line from column x0 (even),
// as 16-bit lanes in pixel order.
struct group_words {
    __m256i row[3];
};

template <bool Bounded>
[[gnu::always_inline]] inline group_words words_bayer8(const source_lines& l, int x0, const lane_coeffs& c)
{
    const auto at = [x0](const std::uint8_t* line, int dx) { return load16_u8(line + x0 + dx); };
    const __m256i t16[6] = {
        at(l.s, 0),
        _mm256_add_epi16(at(l.s, -1), at(l.s, 1)),
        _mm256_add_epi16(at(l.s, -2), at(l.s, 2)),
        _mm256_add_epi16(at(l.u1, 0), at(l.d1, 0)),
        _mm256_add_epi16(_mm256_add_epi16(at(l.d1, -1), at(l.d1, 1)), _mm256_add_epi16(at(l.u1, -1), at(l.u1, 1))),
        _mm256_add_epi16(at(l.u2, 0), at(l.d2, 0)),
    };
    return {{group_row<Bounded>(t16, c, 0), group_row<Bounded>(t16, c, 1), group_row<Bounded>(t16, c, 2)}};
}

// 16 pixels from column x0: three rows of 16 saturated bytes.
template <bool Bounded>
[[gnu::always_inline]] inline void block16_bayer8(const source_lines& l, int x0, const lane_coeffs& c, __m128i out[3])
{
    const group_words w = words_bayer8<Bounded>(l, x0, c);
    const __m256i rows01 = pack_rows(w.row[0], w.row[1]);
    out[0] = _mm256_castsi256_si128(rows01);
    out[1] = _mm256_extracti128_si256(rows01, 1);
    out[2] = _mm256_castsi256_si128(pack_rows(w.row[2], w.row[2]));
}

// 32 pixels from column x0: three rows of 32 saturated bytes, pixels 0-15
// in the low 128 bits.
template <bool Bounded>
[[gnu::always_inline]] inline void block32_bayer8(const source_lines& l, int x0, const lane_coeffs& c, __m256i out[3])
{
    const group_words a = words_bayer8<Bounded>(l, x0, c);
    const group_words b = words_bayer8<Bounded>(l, x0 + 16, c);
    for (int r = 0; r < 3; ++r)
        out[r] = pack_rows(a.row[r], b.row[r]);
}

enum class dst_kind { bgr3, bgr4, yu8p, yv12 };

// Group starts from column 2 on; the last group is moved back to end at
// column width - 3 and recomputes a few pixels with identical results.
template <typename Group>
void for_each_group(int width, int group, Group fn)
{
    const int last = width - 2 - group;
    for (int x0 = 2;; x0 += group) {
        if (x0 > last)
            x0 = last;
        fn(x0);
        if (x0 == last)
            return;
    }
}

// The YV12 chroma of one group: pair sums on even lines, four-value
// averages (truncated, as in the SSE4.1 kernel) on odd lines.
void store_yv12_chroma(const img::img_descriptor& dst, demosaic_detail::chroma_sums& sums, int y, int x0,
                       const __m128i out[3])
{
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i u = _mm_maddubs_epi16(out[1], ones); // pair sums, 8 x u16
    const __m128i v = _mm_maddubs_epi16(out[2], ones);
    auto* su = reinterpret_cast<__m128i*>(sums.u + x0 / 2);
    auto* sv = reinterpret_cast<__m128i*>(sums.v + x0 / 2);
    if ((y & 1) == 0) {
        _mm_storeu_si128(su, u);
        _mm_storeu_si128(sv, v);
        return;
    }
    const __m128i u4 = _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(su), u), 2);
    const __m128i v4 = _mm_srli_epi16(_mm_add_epi16(_mm_loadu_si128(sv), v), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(line_of(dst.planes[2], y / 2) + x0 / 2), _mm_packus_epi16(u4, u4));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(line_of(dst.planes[1], y / 2) + x0 / 2), _mm_packus_epi16(v4, v4));
}

template <dst_kind Kind>
void finish_line(const img::img_descriptor& dst, int y, int width)
{
    std::uint8_t* p0 = line_of(dst.planes[0], y);
    if constexpr (Kind == dst_kind::bgr3) {
        demosaic_detail::fill_line_edges(p0, width, 3);
    } else if constexpr (Kind == dst_kind::bgr4) {
        demosaic_detail::fill_line_edges(p0, width, 4);
    } else if constexpr (Kind == dst_kind::yu8p) {
        for (int plane = 0; plane < 3; ++plane)
            demosaic_detail::fill_line_edges(line_of(dst.planes[plane], y), width, 1);
    } else {
        demosaic_detail::fill_line_edges(p0, width, 1);
        if (y & 1) {
            demosaic_detail::fill_chroma_edges(line_of(dst.planes[1], y / 2), width / 2);
            demosaic_detail::fill_chroma_edges(line_of(dst.planes[2], y / 2), width / 2);
        }
    }
}

// One line's destination and scratch, and the stores of its blocks.
template <dst_kind Kind>
struct line_writer {
    const img::img_descriptor& dst;
    demosaic_detail::chroma_sums& sums;
    int y;

    std::uint8_t* plane(int p) const { return line_of(dst.planes[p], y); }

    void block16(int x0, const __m128i out[3]) const
    {
        if constexpr (Kind == dst_kind::bgr3) {
            sse41_store_bgr3(plane(0) + 3 * x0, out[2], out[1], out[0]);
        } else if constexpr (Kind == dst_kind::bgr4) {
            sse41_store_bgr4(plane(0) + 4 * x0, out[2], out[1], out[0]);
        } else if constexpr (Kind == dst_kind::yu8p) {
            for (int p = 0; p < 3; ++p)
                store(plane(p) + x0, out[p]);
        } else {
            store(plane(0) + x0, out[0]);
            store_yv12_chroma(dst, sums, y, x0, out);
        }
    }

    void block32(int x0, const __m256i out[3]) const
    {
        if constexpr (Kind == dst_kind::bgr3) {
            avx2_store_bgr3(plane(0) + 3 * x0, out[2], out[1], out[0]);
        } else if constexpr (Kind == dst_kind::bgr4) {
            avx2_store_bgr4(plane(0) + 4 * x0, out[2], out[1], out[0]);
        } else if constexpr (Kind == dst_kind::yu8p) {
            for (int p = 0; p < 3; ++p)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(plane(p) + x0), out[p]);
        } else {
            const __m128i lo[3] = {_mm256_castsi256_si128(out[0]), _mm256_castsi256_si128(out[1]),
                                   _mm256_castsi256_si128(out[2])};
            const __m128i hi[3] = {_mm256_extracti128_si256(out[0], 1), _mm256_extracti128_si256(out[1], 1),
                                   _mm256_extracti128_si256(out[2], 1)};
            block16(x0, lo);
            block16(x0 + 16, hi);
        }
    }
};

template <dst_kind Kind, bool Bounded>
void run_lines(const img::img_descriptor& dst, const img::img_descriptor& src, const lane_coeffs (&lanes)[2],
               demosaic_detail::chroma_sums& sums)
{
    const int width = src.width;
    // Blocks of 32 pixels where one fits between columns 2 and width - 3.
    const bool wide = width - 4 >= 32;
    for (int y = 0; y < src.height; ++y) {
        const source_lines l = demosaic_detail::select_source_lines(src, y);
        const lane_coeffs& c = lanes[y & 1];
        const line_writer<Kind> writer{dst, sums, y};
        if (wide) {
            for_each_group(width, 32, [&](int x0) {
                __m256i out[3];
                block32_bayer8<Bounded>(l, x0, c, out);
                writer.block32(x0, out);
            });
        } else {
            for_each_group(width, 16, [&](int x0) {
                __m128i out[3];
                block16_bayer8<Bounded>(l, x0, c, out);
                writer.block16(x0, out);
            });
        }
        finish_line<Kind>(dst, y, width);
    }
}

template <dst_kind Kind>
void run_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src, const transform::transform_params& params)
{
    if (src.width < 20 || src.height < 2 || dst.width != src.width || dst.height != src.height)
        return;
    site_kernels coeffs;
    make_step_color_matrix(coeffs, params, dst.fourcc, 255.0f);
    lane_coeffs lanes[2];
    make_lane_coeffs(lanes[0], coeffs, demosaic_detail::bayer_row_type(src.fourcc, false));
    make_lane_coeffs(lanes[1], coeffs, demosaic_detail::bayer_row_type(src.fourcc, true));
    // Only the "YV12" kernel uses its sums; the others allocate nothing.
    demosaic_detail::chroma_sums sums(Kind == dst_kind::yv12 ? src.width / 2 : 0);
    if (results_bounded(coeffs))
        run_lines<Kind, true>(dst, src, lanes, sums);
    else
        run_lines<Kind, false>(dst, src, lanes, sums);
}

} // namespace

void avx2_demosaic_matrix_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                                 const transform::transform_params& params)
{
    switch (dst.fourcc) {
    case img::fcc::BGR3: run_bayer8<dst_kind::bgr3>(dst, src, params); break;
    case img::fcc::BGR4: run_bayer8<dst_kind::bgr4>(dst, src, params); break;
    case img::fcc::YU8p: run_bayer8<dst_kind::yu8p>(dst, src, params); break;
    default: break;
    }
}

void avx2_demosaic_matrix_yv12(const img::img_descriptor& dst, const img::img_descriptor& src,
                               const transform::transform_params& params)
{
    if (dst.fourcc == img::fcc::YV12)
        run_bayer8<dst_kind::yv12>(dst, src, params);
}

} // namespace img_filter

/*
 * Runs the polarization splits, visualisations and accumulation on SSE4.1 registers, several cells
 * or pixels per step. The entry points hand narrow sources to the portable kernels; wider ones
 * pass the same *_fits checks and go through for_groups, whose last group may overlap the one
 * before. Some cells are then computed twice, so the destination must not share memory with the
 * source. The 8-bit codes come from the tables shared with the portable code, while the 16-bit
 * codes are computed in single precision with refined approximate reciprocals.
 */
#include <cstring>

#include <smmintrin.h>

#include "image_pipeline/kernels/polarization.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {

using namespace img::fcc;
using namespace polarization_detail;

namespace {

// Runs body(first_cell) over groups of `group` cells of a line of `cells`
// cells; the last group ends at the line's end and may overlap the one
// before it. Requires cells >= group.
template <typename Body>
void for_groups(int cells, int group, Body body)
{
    // For 10 cells in groups of 8 the body runs at 0 and then at 2, repeating cells 2 to 7; for 16
    // cells it runs at 0 and 8. This keeps full-register loads and stores inside the line. With
    // fewer cells than group, start would be negative.
    for (int c = 0;; c += group) {
        const int start = c + group <= cells ? c : cells - group;
        body(start);
        if (start + group >= cells)
            return;
    }
}

// --- 8-bit cells ------------------------------------------------------------

// x, y and s of 8 cells from 16 bytes of each line, as 16-bit lanes.
struct sums8 {
    // x and y are signed and within -255..255, s is at most 510, so 16 bits hold all three.
    __m128i x, y, s;
};

sums8 cell_sums8(const std::uint8_t* top, const std::uint8_t* bottom)
{
    // In each little-endian 16-bit lane the even column is the low byte and the odd column the
    // high byte, so the mask yields 90 or 135 and the shift 45 or 0.
    const __m128i low = _mm_set1_epi16(0xff);
    const __m128i t = load(top), b = load(bottom);
    const __m128i i90 = _mm_and_si128(t, low), i45 = _mm_srli_epi16(t, 8);
    const __m128i i135 = _mm_and_si128(b, low), i0 = _mm_srli_epi16(b, 8);
    return {_mm_sub_epi16(i0, i90), _mm_sub_epi16(i45, i135), _mm_add_epi16(i0, i90)};
}

// Angle, degree and intensity codes of 8 cells through the tables.
void codes8(const pol_tables& tables, const sums8& q, std::uint8_t (&a)[8], std::uint8_t (&d)[8], std::uint8_t (&i)[8])
{
    // SSE4.1 has no gather instruction, so the lanes are spilled and looked up one by one.
    // _mm_store_si128 requires the 16-byte alignment.
    alignas(16) std::int16_t x[8], y[8], s[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(x), q.x);
    _mm_store_si128(reinterpret_cast<__m128i*>(y), q.y);
    _mm_store_si128(reinterpret_cast<__m128i*>(s), q.s);
    for (int k = 0; k < 8; ++k) {
        const std::uint8_t* am = tables.angle_magnitude[x[k] + 256][y[k] + 256];
        a[k] = am[0];
        d[k] = tables.degree_ratio[s[k]][am[1]];
        i[k] = std::uint8_t((s[k] + 1) >> 1);
    }
}

// Four byte lanes per cell: a, d, third, fourth.
void store_quads8(std::uint8_t* out, const std::uint8_t (&a)[8], const std::uint8_t (&d)[8], const std::uint8_t (&t)[8],
                  std::uint8_t fourth)
{
    alignas(16) std::uint8_t px[32];
    for (int k = 0; k < 8; ++k) {
        px[4 * k] = a[k];
        px[4 * k + 1] = d[k];
        px[4 * k + 2] = t[k];
        px[4 * k + 3] = fourth;
    }
    std::memcpy(out, px, sizeof px);
}

// hue keeps the angle and degree of an ADI split but writes 255 as intensity. It has no effect on
// packed output, whose branch returns first.
void split8(const img::img_descriptor& dst, const img::img_descriptor& src, split_kind kind, bool hue)
{
    if (!split_fits(dst, src, kind, 1))
        return;
    // Fetched once, ahead of the loops; packed output needs no codes and leaves the pointer null.
    const pol_tables* tables = kind == split_kind::packed ? nullptr : &pol_tables::ensure();
    const int cells = src.width / 2, rows = src.height / 2;
    // Picks bytes 2, 3, 1, 0 of each interleaved 135, 90, 0, 45 quad, giving 0, 45, 90, 135, the
    // order of the portable packed split.
    const __m128i order = _mm_setr_epi8(2, 3, 1, 0, 6, 7, 5, 4, 10, 11, 9, 8, 14, 15, 13, 12);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* top = line_of(src.planes[0], 2 * r);
        const std::uint8_t* bottom = line_of(src.planes[0], 2 * r + 1);
        for_groups(cells, 8, [&](int c) {
            const std::uint8_t *t = top + 2 * c, *b = bottom + 2 * c;
            if (kind == split_kind::packed) {
                // Interleaving bottom and top bytes gives 135, 90, 0, 45 per cell.
                std::uint8_t* out = line_of(dst.planes[0], r) + 4 * c;
                store(out, _mm_shuffle_epi8(_mm_unpacklo_epi8(load(b), load(t)), order));
                store(out + 16, _mm_shuffle_epi8(_mm_unpackhi_epi8(load(b), load(t)), order));
                return;
            }
            std::uint8_t a[8], d[8], i[8];
            codes8(*tables, cell_sums8(t, b), a, d, i);
            if (hue) {
                const std::uint8_t full[8] = {255, 255, 255, 255, 255, 255, 255, 255};
                store_quads8(line_of(dst.planes[0], r) + 4 * c, a, d, full, 0);
                return;
            }
            if (kind == split_kind::adi) {
                store_quads8(line_of(dst.planes[0], r) + 4 * c, a, d, i, 0);
                return;
            }
            // The fourth plane is filled with zeros; plane k starts k * rows lines down.
            const std::uint8_t zero[8] = {};
            const std::uint8_t* planes[4] = {a, d, i, zero};
            for (int k = 0; k < 4; ++k)
                std::memcpy(line_of(dst.planes[0], std::int64_t{k} * rows + r) + c, planes[k], 8);
        });
    }
}

// --- 16-bit cells -----------------------------------------------------------

__m128 refined_reciprocal(__m128 v)
{
    // One Newton step, 2r - v * r * r, sharpens the coarse estimate of _mm_rcp_ps. For v = 0 the
    // estimate is infinite and the step gives NaN, so callers have to replace lanes with a zero
    // divisor.
    const __m128 r = _mm_rcp_ps(v);
    return _mm_sub_ps(_mm_add_ps(r, r), _mm_mul_ps(v, _mm_mul_ps(r, r)));
}

// Works on the magnitude and restores the sign at the end. The argument is first reduced to at
// most tan(pi / 8) in size, where a short polynomial is enough: large values use pi / 2 + atan(-1
// / a), middle ones pi / 4 + atan((a - 1) / (a + 1)). For t = 3 the polynomial sees -1/3 and the
// base is 1.5708, giving about 1.249.
__m128 simd_atan(__m128 t)
{
    const __m128 sign = _mm_and_ps(t, _mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u))));
    const __m128 a = _mm_andnot_ps(_mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u))), t);
    const __m128 far = _mm_cmpgt_ps(a, _mm_set1_ps(2.4142137f));
    // Far lanes are taken out, so the masks are disjoint and a lane gets one reduction and its
    // matching base.
    const __m128 mid = _mm_andnot_ps(far, _mm_cmpgt_ps(a, _mm_set1_ps(0.41421357f)));
    const __m128 t_far = _mm_sub_ps(_mm_setzero_ps(), refined_reciprocal(a));
    const __m128 t_mid = _mm_mul_ps(_mm_sub_ps(a, _mm_set1_ps(1.0f)), refined_reciprocal(_mm_add_ps(a, _mm_set1_ps(1.0f))));
    __m128 tp = _mm_blendv_ps(a, t_mid, mid);
    tp = _mm_blendv_ps(tp, t_far, far);
    __m128 base = _mm_and_ps(mid, _mm_set1_ps(0.78539816339744831f));
    base = _mm_blendv_ps(base, _mm_set1_ps(1.57079632679489662f), far);
    const __m128 z = _mm_mul_ps(tp, tp);
    __m128 p = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.080537446f), z), _mm_set1_ps(0.13877685f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(0.19977711f));
    p = _mm_sub_ps(_mm_mul_ps(p, z), _mm_set1_ps(0.3333295f));
    p = _mm_add_ps(_mm_mul_ps(p, z), _mm_set1_ps(1.0f));
    const __m128 result = _mm_add_ps(_mm_mul_ps(p, tp), base);
    // The result for a magnitude is not negative, so OR-ing in the sign bit is enough to negate
    // it.
    return _mm_or_ps(result, sign);
}

// Takes atan(y / x) and shifts it by pi when x is negative: x = -1, y = 1 gives -pi / 4 + pi = 3
// pi / 4. The zero cases are blended over the result afterwards.
__m128 simd_atan2(__m128 y, __m128 x)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 pi = _mm_set1_ps(3.14159265358979324f);
    const __m128 half_pi = _mm_set1_ps(1.57079632679489662f);
    const __m128 y_zero = _mm_cmpeq_ps(y, zero), x_zero = _mm_cmpeq_ps(x, zero);
    const __m128 x_neg = _mm_cmplt_ps(x, zero), y_pos = _mm_cmpgt_ps(y, zero), y_neg = _mm_cmplt_ps(y, zero);
    __m128 r = simd_atan(_mm_mul_ps(y, refined_reciprocal(x)));
    r = _mm_add_ps(r, _mm_and_ps(_mm_and_ps(x_neg, y_pos), pi));
    r = _mm_sub_ps(r, _mm_and_ps(_mm_and_ps(x_neg, y_neg), pi));
    const __m128 signed_half_pi = _mm_blendv_ps(half_pi, _mm_sub_ps(zero, half_pi), y_neg);
    // With x = 0 the quotient is NaN; this puts pi / 2 with the sign of y in its place.
    r = _mm_blendv_ps(r, signed_half_pi, _mm_andnot_ps(y_zero, x_zero));
    // For y = 0 the angle is pi when x is negative and 0 otherwise. This also settles x = y = 0,
    // which the blend above leaves out.
    r = _mm_blendv_ps(r, _mm_and_ps(x_neg, pi), y_zero);
    return r;
}

// A16, D16 and I of 4 cells from 8 words of each line.
void codes16(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t (&a)[4], std::uint32_t (&d)[4],
             std::uint32_t (&i)[4])
{
    // A 32-bit lane holds the two samples of one cell's line: the low word is 90 or 135, the high
    // word 45 or 0.
    const __m128i low = _mm_set1_epi32(0xffff);
    const __m128i t = load(top), b = load(bottom);
    const __m128i i90 = _mm_and_si128(t, low), i45 = _mm_srli_epi32(t, 16);
    const __m128i i135 = _mm_and_si128(b, low), i0 = _mm_srli_epi32(b, 16);
    // Sums reach 131070, too large for 16 bits but below 2^24, so the conversion to float is
    // exact.
    const __m128i xi = _mm_sub_epi32(i0, i90), yi = _mm_sub_epi32(i45, i135), si = _mm_add_epi32(i0, i90);
    const __m128 x = _mm_cvtepi32_ps(xi), y = _mm_cvtepi32_ps(yi), s = _mm_cvtepi32_ps(si);

    const __m128 magnitude = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)));
    // The factor is 65535 / sqrt(2), the same scale as in pol_codes16.
    __m128 degree = _mm_mul_ps(_mm_mul_ps(magnitude, refined_reciprocal(s)), _mm_set1_ps(46340.242f));
    // The upper clamp is needed because y is not bounded by s. _mm_max_ps returns its second
    // operand when the first is NaN, so lanes with s = 0 become 0 here too.
    degree = _mm_min_ps(_mm_max_ps(degree, _mm_setzero_ps()), _mm_set1_ps(65535.0f));
    __m128i di = _mm_cvtps_epi32(degree);
    di = _mm_andnot_si128(_mm_cmpeq_epi32(si, _mm_setzero_si128()), di); // s = 0: degree 0

    const __m128 theta = simd_atan2(y, x);
    // The scale 32768 / pi puts angle 0 at 32768. A theta of pi gives 65536, which the mask turns
    // into 0, the code that belongs to -pi.
    const __m128i ai = _mm_and_si128(
        _mm_cvtps_epi32(_mm_add_ps(_mm_mul_ps(theta, _mm_set1_ps(10430.378f)), _mm_set1_ps(32768.0f))), low);
    const __m128i ii = _mm_srli_epi32(_mm_add_epi32(si, _mm_set1_epi32(1)), 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a), ai);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), di);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(i), ii);
}

// index counts 16-bit words, not bytes. memcpy lets line have any alignment, and only the low 16
// bits of v are kept.
void put_word(std::uint8_t* line, std::int64_t index, std::uint32_t v)
{
    const std::uint16_t w = static_cast<std::uint16_t>(v);
    std::memcpy(line + 2 * index, &w, 2);
}

void split16(const img::img_descriptor& dst, const img::img_descriptor& src, split_kind kind)
{
    if (!split_fits(dst, src, kind, 2))
        return;
    const int cells = src.width / 2, rows = src.height / 2;
    // The reordering of split8 in two-byte units: words 2, 3, 1, 0 of each quad.
    const __m128i order = _mm_setr_epi8(4, 5, 6, 7, 2, 3, 0, 1, 12, 13, 14, 15, 10, 11, 8, 9);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* top = line_of(src.planes[0], 2 * r);
        const std::uint8_t* bottom = line_of(src.planes[0], 2 * r + 1);
        for_groups(cells, 4, [&](int c) {
            const std::uint8_t *t = top + 4 * c, *b = bottom + 4 * c;
            if (kind == split_kind::packed) {
                // Interleaving bottom and top words gives 135, 90, 0, 45 per cell.
                std::uint8_t* out = line_of(dst.planes[0], r) + 8 * c;
                store(out, _mm_shuffle_epi8(_mm_unpacklo_epi16(load(b), load(t)), order));
                store(out + 16, _mm_shuffle_epi8(_mm_unpackhi_epi16(load(b), load(t)), order));
                return;
            }
            std::uint32_t a[4], d[4], i[4];
            codes16(t, b, a, d, i);
            for (int k = 0; k < 4; ++k) {
                // Value q goes to word q of cell c + k or, for adp, to plane q, which starts q *
                // rows lines down.
                const std::uint32_t v[4] = {a[k], d[k], i[k], 0};
                for (int q = 0; q < 4; ++q) {
                    if (kind == split_kind::adi)
                        put_word(line_of(dst.planes[0], r), 4 * (c + k) + q, v[q]);
                    else
                        put_word(line_of(dst.planes[0], std::int64_t{q} * rows + r), c + k, v[q]);
                }
            }
        });
    }
}

// --- Visualisation ----------------------------------------------------------

void vis_min(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    if (!min_fits(dst, src))
        return;
    const __m128i low = _mm_set1_epi16(0xff);
    for (int r = 0; r < src.height / 2; ++r) {
        const std::uint8_t* top = line_of(src.planes[0], 2 * r);
        const std::uint8_t* bottom = line_of(src.planes[0], 2 * r + 1);
        std::uint8_t* out = line_of(dst.planes[0], r);
        for_groups(src.width / 2, 16, [&](int c) {
            __m128i half[2];
            for (int h = 0; h < 2; ++h) {
                // Takes the vertical minimum first, then compares the two bytes of each 16-bit
                // lane. A cell of 10, 20 above 5, 30 becomes 5, 20 and then 5.
                const __m128i m = _mm_min_epu8(load(top + 2 * c + 16 * h), load(bottom + 2 * c + 16 * h));
                half[h] = _mm_min_epu16(_mm_and_si128(m, low), _mm_srli_epi16(m, 8));
            }
            // The lanes are at most 255, so the saturating pack only narrows them.
            store(out + c, _mm_packus_epi16(half[0], half[1]));
        });
    }
}

void vis_unpolarized(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    if (!unpolarized_fits(dst, src))
        return;
    const __m128i low = _mm_set1_epi32(0xff);
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* in = line_of(src.planes[0], y);
        std::uint8_t* out = line_of(dst.planes[0], y);
        for_groups(src.width, 16, [&](int x) {
            __m128i v[4];
            for (int k = 0; k < 4; ++k) {
                const __m128i px = load(in + 4 * (x + 4 * k));
                const __m128i d = _mm_and_si128(_mm_srli_epi32(px, 8), low);
                const __m128i i = _mm_and_si128(_mm_srli_epi32(px, 16), low);
                // 257 / 65536 is close to 1 / 255 and avoids an integer division, which SSE4.1
                // lacks. The product peaks at 255 * 255 * 257 = 16711425, well within 32 bits. For
                // i = 200 and d = 100, 20000 * 257 >> 16 is 78, which leaves 122.
                const __m128i scaled = _mm_srli_epi32(_mm_mullo_epi32(_mm_mullo_epi32(i, d), _mm_set1_epi32(257)), 16);
                v[k] = _mm_sub_epi32(i, scaled);
            }
            store(out + x, _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3])));
        });
    }
}

// --- Accumulation -----------------------------------------------------------

void accu8(const img::img_descriptor& dst, const img::img_descriptor& angle, const img::img_descriptor& degree,
           const img::img_descriptor& intensity)
{
    // A -1 in a mask writes zero, so the shuffled parts do not collide and can be joined with OR.
    // Each pixel takes 8 bytes: angle at 0, degree samples 2, 1, 0 at 1 to 3, intensity samples 2,
    // 1, 0 at 4 to 6. Byte 7 is -1 in all masks and stays 0. The lo masks serve pixels 0 and 1 of
    // a group, the hi masks 2 and 3.
    const __m128i a_lo = _mm_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i a_hi = _mm_setr_epi8(2, -1, -1, -1, -1, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1);
    const __m128i d_lo = _mm_setr_epi8(-1, 2, 1, 0, -1, -1, -1, -1, -1, 6, 5, 4, -1, -1, -1, -1);
    const __m128i d_hi = _mm_setr_epi8(-1, 10, 9, 8, -1, -1, -1, -1, -1, 14, 13, 12, -1, -1, -1, -1);
    const __m128i i_lo = _mm_setr_epi8(-1, -1, -1, -1, 2, 1, 0, -1, -1, -1, -1, -1, 6, 5, 4, -1);
    const __m128i i_hi = _mm_setr_epi8(-1, -1, -1, -1, 10, 9, 8, -1, -1, -1, -1, -1, 14, 13, 12, -1);
    for (int y = 0; y < angle.height; ++y) {
        const std::uint8_t* a = line_of(angle.planes[0], y);
        const std::uint8_t* d = line_of(degree.planes[0], y);
        const std::uint8_t* i = line_of(intensity.planes[0], y);
        std::uint8_t* out = line_of(dst.planes[0], y);
        for_groups(angle.width, 4, [&](int x) {
            std::int32_t a4;
            // Copies just the 4 angle bytes of the group; a 16-byte load could run past the end of
            // the line.
            std::memcpy(&a4, a + x, 4);
            const __m128i av = _mm_cvtsi32_si128(a4), dv = load(d + 4 * x), iv = load(i + 4 * x);
            store(out + 8 * x, _mm_or_si128(_mm_shuffle_epi8(av, a_lo),
                                            _mm_or_si128(_mm_shuffle_epi8(dv, d_lo), _mm_shuffle_epi8(iv, i_lo))));
            store(out + 8 * x + 16, _mm_or_si128(_mm_shuffle_epi8(av, a_hi), _mm_or_si128(_mm_shuffle_epi8(dv, d_hi),
                                                                                        _mm_shuffle_epi8(iv, i_hi))));
        });
    }
}

void accu16(const img::img_descriptor& dst, const img::img_descriptor& angle, const img::img_descriptor& degree,
            const img::img_descriptor& intensity)
{
    // The layout of accu8 in words: a pixel now fills a whole register, so lo serves the first
    // pixel of a group and hi the second.
    const __m128i a_lo = _mm_setr_epi8(0, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i a_hi = _mm_setr_epi8(2, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i d_lo = _mm_setr_epi8(-1, -1, 4, 5, 2, 3, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i d_hi = _mm_setr_epi8(-1, -1, 12, 13, 10, 11, 8, 9, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i i_lo = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 4, 5, 2, 3, 0, 1, -1, -1);
    const __m128i i_hi = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 12, 13, 10, 11, 8, 9, -1, -1);
    for (int y = 0; y < angle.height; ++y) {
        const std::uint8_t* a = line_of(angle.planes[0], y);
        const std::uint8_t* d = line_of(degree.planes[0], y);
        const std::uint8_t* i = line_of(intensity.planes[0], y);
        std::uint8_t* out = line_of(dst.planes[0], y);
        for_groups(angle.width, 2, [&](int x) {
            std::int32_t a2;
            std::memcpy(&a2, a + 2 * x, 4);
            const __m128i av = _mm_cvtsi32_si128(a2), dv = load(d + 8 * x), iv = load(i + 8 * x);
            store(out + 16 * x, _mm_or_si128(_mm_shuffle_epi8(av, a_lo),
                                             _mm_or_si128(_mm_shuffle_epi8(dv, d_lo), _mm_shuffle_epi8(iv, i_lo))));
            store(out + 16 * x + 16, _mm_or_si128(_mm_shuffle_epi8(av, a_hi), _mm_or_si128(_mm_shuffle_epi8(dv, d_hi),
                                                                                         _mm_shuffle_epi8(iv, i_hi))));
        });
    }
}

} // namespace

// Leaves the format rules to the portable lookup and swaps its kernel for the SSE4.1 counterpart
// by address. A portable split without a matching test here ends in null, as do sources narrower
// than 16 pixels.
conversion_kernel sse41_polarization_split_lookup(const img::img_type& dst, const img::img_type& src)
{
    if (src.width < 16)
        return nullptr;
    const conversion_kernel k = c_polarization_split_lookup(dst, src);
    if (k == pol_split_packed8)
        return sse41_pol_split_packed8;
    if (k == pol_split_packed16)
        return sse41_pol_split_packed16;
    if (k == pol_split_adi8)
        return sse41_pol_split_adi8;
    if (k == pol_split_adp8)
        return sse41_pol_split_adp8;
    if (k == pol_split_adi16)
        return sse41_pol_split_adi16;
    if (k == pol_split_adp16)
        return sse41_pol_split_adp16;
    return nullptr;
}

// Sources narrower than one group of 8 cells take the portable splits.
void sse41_pol_split_packed8(img::img_descriptor dst, img::img_descriptor src)
{
    // Repeats the width test of the lookup because the kernel can also be called directly, and
    // for_groups needs at least 8 cells.
    if (src.width < 16)
        return pol_split_packed8(dst, src);
    split8(dst, src, split_kind::packed, false);
}

void sse41_pol_split_packed16(img::img_descriptor dst, img::img_descriptor src)
{
    // A 16-bit group has only 4 cells, so this limit of 16 pixels is wider than for_groups
    // requires.
    if (src.width < 16)
        return pol_split_packed16(dst, src);
    split16(dst, src, split_kind::packed);
}

void sse41_pol_split_adi8(img::img_descriptor dst, img::img_descriptor src)
{
    if (src.width < 16)
        return pol_split_adi8(dst, src);
    split8(dst, src, split_kind::adi, false);
}

void sse41_pol_split_adp8(img::img_descriptor dst, img::img_descriptor src)
{
    if (src.width < 16)
        return pol_split_adp8(dst, src);
    split8(dst, src, split_kind::adp, false);
}

void sse41_pol_split_adi16(img::img_descriptor dst, img::img_descriptor src)
{
    if (src.width < 16)
        return pol_split_adi16(dst, src);
    split16(dst, src, split_kind::adi);
}

void sse41_pol_split_adp16(img::img_descriptor dst, img::img_descriptor src)
{
    if (src.width < 16)
        return pol_split_adp16(dst, src);
    split16(dst, src, split_kind::adp);
}

// No width test here: the limit depends on the mode, which is known only when the kernel runs.
transform_kernel sse41_pol_visualization_lookup(img::img_type dst, img::img_type src)
{
    return c_pol_visualization_lookup(dst, src) ? sse41_pol_visualization_kernel : nullptr;
}

// Sources narrower than one group take the portable kernel of the mode.
void sse41_pol_visualization_kernel(const img::img_descriptor& dst, const img::img_descriptor& src,
                                    const transform::transform_params& params)
{
    switch (params.polarization_mode) {
    case 2:
        if (src.width >= 16)
            split8(dst, src, split_kind::adi, true);
        else
            pol_vis_hue8(dst, src);
        break;
    case 3:
        // vis_min takes 16 cells at a time, which are 32 source pixels.
        if (src.width >= 32)
            vis_min(dst, src);
        else
            pol_vis_min8(dst, src);
        break;
    case 4:
        // A group is 16 pixels here, so 64 lies above the minimum for_groups needs.
        if (src.width >= 64)
            vis_unpolarized(dst, src);
        else
            pol_vis_unpolarized8(dst, src);
        break;
    default:
        break;
    }
}

pol_accu_kernel sse41_pol_accu_adi_rgb_lookup(img::img_type dst)
{
    return dst.fourcc == ADC1 ? sse41_pol_accu_adc8 : dst.fourcc == ADC2 ? sse41_pol_accu_adc16 : nullptr;
}

// Lines narrower than one group take the portable per-pixel loop.
void sse41_pol_accu_adc8(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                         img::img_descriptor intensity)
{
    // The portable kernel makes its own accu_fits check, so narrow lines can be passed on
    // unchecked.
    if (angle.width < 4)
        return pol_accu_adc8(dst, angle, degree, intensity);
    // accu8 does no checking itself and depends on this test and on the width limit above.
    if (accu_fits(dst, angle, degree, intensity, 1))
        accu8(dst, angle, degree, intensity);
}

void sse41_pol_accu_adc16(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                          img::img_descriptor intensity)
{
    // A group is two pixels, so only single-pixel lines go to the portable kernel.
    if (angle.width < 2)
        return pol_accu_adc16(dst, angle, degree, intensity);
    if (accu_fits(dst, angle, degree, intensity, 2))
        accu16(dst, angle, degree, intensity);
}

} // namespace img_filter

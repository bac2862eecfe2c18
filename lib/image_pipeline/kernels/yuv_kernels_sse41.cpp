// SSE4.1 YUV kernels. Compiled alone with -msse4.1; kernels only, no shared
// inline code. Where the results equal the portable ones, line ends go to
// the portable line functions.

#include "image_pipeline/kernels/yuv_kernels.h"

#include <smmintrin.h>

#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// Builds a byte shuffle mask by calling index(0) to index(15) for the source position of each
// output byte. An index of -1 sets the top bit of the mask byte, which makes pshufb write zero
// there; the callers use this to OR two shuffles together.
template <typename Index>
__m128i make_mask(Index index)
{
    std::int8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::int8_t>(index(i));
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// A private copy, since this file shares no inline code with files built for other instruction
// sets. The table it reads is plain data.
constexpr yuv_packing_layout layout_of(yuv_packing p)
{
    return yuv_packing_layouts[static_cast<int>(p)];
}

// Source byte of 16 pixels' Y (what = 0), U (1) or V (2), each pixel
// taking its group's chroma; 16 pixels span 32 (4:2:2) or 24 (4:1:1) bytes.
int packed_byte(const yuv_packing_layout& l, int pixel, int what)
{
    // For pixel 6 in Y411 the group is 1 and the base 6, so Y is byte 6 + l.y[2] = 10, U byte 6
    // and V byte 9.
    const int group = pixel / l.pixels;
    const int base = group * l.bytes;
    return base + (what == 0 ? l.y[pixel % l.pixels] : (what == 1 ? l.u : l.v));
}

// Two 16-byte chunks cover a block: at 0 and 16 (4:2:2) or 0 and 8 (4:1:1).
struct gather16 {
    // Offset of the second load. With 4:1:1 it is 8, so the two loads end exactly at byte 24 and
    // do not read beyond the block.
    int second;
    // First index: 0 for Y, 1 for U, 2 for V. Second index: the chunk the mask applies to.
    __m128i m[3][2];
    explicit gather16(const yuv_packing_layout& l)
        : second(l.pixels == 2 ? 16 : 8)
    {
        for (int what = 0; what < 3; ++what)
            for (int k = 0; k < 2; ++k)
                m[what][k] = make_mask([&](int i) {
                    // Each wanted byte is taken from exactly one chunk and is zero in the other.
                    // For 4:1:1 the chunks overlap in bytes 8 to 15, which are assigned to the
                    // first; byte 18 becomes position 10 of the second.
                    const int byte = packed_byte(l, i, what);
                    if (k == 0)
                        return byte < 16 ? byte : -1;
                    return byte >= 16 ? byte - second : -1;
                });
    }
    // Reads 32 bytes from p for 4:2:2 and 24 for 4:1:1, and returns 16 samples of the chosen kind
    // in pixel order. Since unselected bytes are zero, OR merges the halves without mixing values.
    __m128i get(const std::uint8_t* p, int what) const
    {
        return _mm_or_si128(_mm_shuffle_epi8(load(p), m[what][0]), _mm_shuffle_epi8(load(p + second), m[what][1]));
    }
};

// 64·Y + 111·u etc. with the SSE4.1 weights (22 and 88), floor / 64,
// saturated to bytes. The chroma sums come from pmaddubsw on interleaved
// (U, V) bytes with the 128 taken off afterwards: each sum is exact in a
// signed 16-bit lane (at most 111 x 255 = 28305), and so is every partial
// sum, so the results are those of the weights applied to U - 128 and V - 128.
void yuv16_to_bgr(__m128i y, __m128i uv, __m128i& b, __m128i& g, __m128i& r)
{
    const __m128i y64 = _mm_slli_epi16(y, 6);
    // The low byte of a lane weighs U and the high byte V, matching the (U, V) order of the
    // interleaved input. The masking of -22 keeps its sign bits from overwriting the V weight.
    const __m128i blue = _mm_set1_epi16(111), green = _mm_set1_epi16(static_cast<short>((-22 & 0xFF) | (-45 << 8)));
    const __m128i red = _mm_set1_epi16(88 << 8);
    // Largest blue: 16320 - 14208 = 2112, plus 28305 gives 30417, still below 32767. Taking the
    // bias off before adding the chroma sum keeps the intermediate value in range too.
    b = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(y64, _mm_set1_epi16(-128 * 111)), _mm_maddubs_epi16(uv, blue)), 6);
    g = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(y64, _mm_set1_epi16(128 * (22 + 45))), _mm_maddubs_epi16(uv, green)), 6);
    r = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(y64, _mm_set1_epi16(-128 * 88)), _mm_maddubs_epi16(uv, red)), 6);
}

// Converts blocks of 16 pixels and, instead of a scalar tail, repeats a few pixels in an
// overlapping last block. The portable line code could not finish these lines, as its weights
// differ and a seam would show.
template <int DstBytes>
void yu8p_to_bgr(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    const int width = dst.width;
    if (width < 16)
        return; // the entries never send these: blocks of 16 would leave the line
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* ys = line_of(src.planes[0], y);
        const std::uint8_t* us = line_of(src.planes[1], y);
        const std::uint8_t* vs = line_of(src.planes[2], y);
        for (int x = 0;; x += 16) {
            // Moves the last block back to end at the last pixel. A width of 40 gives blocks at 0,
            // 16 and 24; pixels 24 to 31 are computed twice with the same result.
            if (x > width - 16)
                x = width - 16;
            const __m128i y8 = load(ys + x), u8 = load(us + x), v8 = load(vs + x);
            __m128i b_lo, g_lo, r_lo, b_hi, g_hi, r_hi;
            // Interleaving with zero widens luma to 16-bit lanes, while interleaving U with V
            // forms the byte pairs pmaddubsw expects. Low and high halves cover pixels 0-7 and
            // 8-15.
            yuv16_to_bgr(_mm_unpacklo_epi8(y8, zero), _mm_unpacklo_epi8(u8, v8), b_lo, g_lo, r_lo);
            yuv16_to_bgr(_mm_unpackhi_epi8(y8, zero), _mm_unpackhi_epi8(u8, v8), b_hi, g_hi, r_hi);
            // Saturates the lanes to 0..255 and puts both halves back in pixel order. Until here,
            // values may be negative or above 255.
            const __m128i b = _mm_packus_epi16(b_lo, b_hi), g = _mm_packus_epi16(g_lo, g_hi), r = _mm_packus_epi16(r_lo, r_hi);
            if constexpr (DstBytes == 3)
                sse41_store_bgr3(d + 3 * std::size_t(x), b, g, r);
            else
                sse41_store_bgr4(d + 4 * std::size_t(x), b, g, r);
            // The exit test comes after the work, so the moved-back block is still converted, and
            // a width that is a multiple of 16 ends without repeating anything.
            if (x == width - 16)
                break;
        }
    }
}

// Eight pixels of "YUGp" to three channels of 8 x 32-bit... packed to u16.
void yugp8_to_rgb(const std::uint8_t* ys, const std::uint8_t* us, const std::uint8_t* vs, __m128i& b, __m128i& g, __m128i& r)
{
    // Chroma must be centred in 32-bit lanes, because the difference times a weight such as 28999
    // does not fit 16 bits.
    const __m128i c32768 = _mm_set1_epi32(32768);
    __m128i out[3][2];
    // Each pass widens four samples, 8 bytes per plane, since a register holds four 32-bit lanes.
    for (int h = 0; h < 2; ++h) {
        const auto widen = [h](const std::uint8_t* p) { return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 8 * h))); };
        const __m128i y14 = _mm_slli_epi32(widen(ys), 14);
        const __m128i u = _mm_sub_epi32(widen(us), c32768);
        const __m128i v = _mm_sub_epi32(widen(vs), c32768);
        // Same weights and same flooring shift by 14 as yuv_detail::yugp_line_to_rgb. That
        // equality lets the 8-bit kernels hand the rest of a line to the portable function without
        // a visible break.
        out[0][h] = _mm_srai_epi32(_mm_add_epi32(y14, _mm_mullo_epi32(u, _mm_set1_epi32(28999))), 14);
        out[1][h] = _mm_srai_epi32(_mm_sub_epi32(_mm_sub_epi32(y14, _mm_mullo_epi32(u, _mm_set1_epi32(5636))),
                                                 _mm_mullo_epi32(v, _mm_set1_epi32(11698))), 14);
        out[2][h] = _mm_srai_epi32(_mm_add_epi32(y14, _mm_mullo_epi32(v, _mm_set1_epi32(22986))), 14);
    }
    // Unsigned saturation to 0..65535 does the work of clamp_word and joins the two passes into
    // eight 16-bit samples.
    b = _mm_packus_epi32(out[0][0], out[0][1]);
    g = _mm_packus_epi32(out[1][0], out[1][1]);
    r = _mm_packus_epi32(out[2][0], out[2][1]);
}

// Eight float pixels of "YUfp" to 16-bit channels, rounded to nearest.
void yufp4_to_rgb(const std::uint8_t* ys, const std::uint8_t* us, const std::uint8_t* vs, __m128i& b, __m128i& g, __m128i& r)
{
    // One load holds four floats, so a call converts four pixels. The results stay in 32-bit lanes
    // with values from 0 to 65535, which the caller merges by shifting.
    const __m128 half = _mm_set1_ps(0.5f), scale = _mm_set1_ps(65535.0f), zero = _mm_setzero_ps();
    const auto loadf = [](const std::uint8_t* p) { return _mm_castsi128_ps(load(p)); };
    const __m128 y = loadf(ys);
    // Chroma is stored around 0.5, so 0.5 means no colour. With y = 0.5 and v = 0.6, red is 0.5 +
    // 1.403 * 0.1 = 0.6403, which scales to 41962.
    const __m128 u = _mm_sub_ps(loadf(us), half);
    const __m128 v = _mm_sub_ps(loadf(vs), half);
    const __m128 rf = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(1.403f), v));
    const __m128 gf = _mm_sub_ps(y, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.714f), v), _mm_mul_ps(_mm_set1_ps(0.344f), u)));
    const __m128 bf = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(1.77f), u));
    // Clamped before the conversion, which would turn huge values into INT_MIN.
    const auto to_u16 = [&](__m128 c) { return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(c, scale), zero), scale)); };
    // In to_u16 the zero is the second operand of the max, and maxps returns its second operand
    // when one is NaN, so a NaN channel becomes 0. Swapping the operands would let NaN through.
    b = to_u16(bf);
    g = to_u16(gf);
    r = to_u16(rf);
}

// Stores the low 16 bits of v, low byte first, one byte at a time, so p needs no alignment.
void put_word(std::uint8_t* p, int v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The one-by-one pixels at the end of a "YUfp" line: clamped to 0..1 first,
// then scaled and truncated.
void yufp_pixel_to_rgb6(std::uint8_t* d, float y, float u, float v)
{
    // Uses the weights of yufp4_to_rgb but truncates where that function rounds to nearest: a
    // channel of exactly 0.5 scales to 32767.5 and becomes 32767 here and 32768 in a block.
    const float vr = v - 0.5f, ub = u - 0.5f;
    const float channels[3] = {y + 1.77f * ub, y - (0.714f * vr + 0.344f * ub), y + 1.403f * vr};
    for (int c = 0; c < 3; ++c) {
        float x = channels[c];
        x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
        // A NaN fails both comparisons of the clamp and arrives here unchanged. It has to be
        // replaced before the cast, because converting NaN to int is undefined.
        if (!(x == x))
            x = 0.0f;
        put_word(d + 2 * c, static_cast<int>(x * 65535.0f));
    }
    // The fourth word is alpha, fully opaque as in the vector path.
    put_word(d + 6, 65535);
}

} // namespace

template <yuv_packing Packing>
void sse41_packed_yuv_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    // The layout is a compile-time constant, so the divisions by l.pixels below have a constant
    // divisor.
    constexpr yuv_packing_layout l = layout_of(Packing);
    const int width = dst.width;
    if (width < 16)
        return; // the entries never send these
    // The masks depend on the packing alone, so they are built once and reused for all lines.
    const gather16 g(l);
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        // Blocks start on group boundaries; the last ends at the last pixel.
        for (int x = 0;; x += 16) {
            if (x > width - 16)
                x = width - 16;
            // The division finds the group's first byte, which is right only if x is a multiple of
            // l.pixels. For the moved-back block this means the width must be one as well. With
            // Y411 and width 20, the last block has x = 4 and reads bytes 6 to 29, the end of a
            // 30-byte line.
            store(d + x, g.get(s + std::size_t(x / l.pixels) * l.bytes, 0));
            if (x == width - 16)
                break;
        }
    }
}

// Has no minimum width: whole blocks of 16 use shuffles, and the portable line function takes the
// rest, or the complete line if it is shorter than 16.
template <yuv_packing Packing>
void sse41_packed_yuv_to_yu8p(img::img_descriptor dst, img::img_descriptor src)
{
    constexpr yuv_packing_layout l = layout_of(Packing);
    const gather16 g(l);
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* yd = line_of(dst.planes[0], y);
        std::uint8_t* ud = line_of(dst.planes[1], y);
        std::uint8_t* vd = line_of(dst.planes[2], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        int x = 0;
        for (; x + 16 <= dst.width; x += 16) {
            const std::uint8_t* p = s + std::size_t(x / l.pixels) * l.bytes;
            // The three calls load the same source bytes and differ in their masks; the chroma
            // masks repeat a group's sample for each of its pixels.
            store(yd + x, g.get(p, 0));
            store(ud + x, g.get(p, 1));
            store(vd + x, g.get(p, 2));
        }
        // x is a multiple of 16 here and therefore on a group boundary, as this function requires.
        // If nothing is left, its loop does not run.
        yuv_detail::packed_line_to_yu8p(Packing, yd, ud, vd, s, x, dst.width);
    }
}

template <yuv_packing Packing>
void sse41_yu8p_to_packed_yuv(img::img_descriptor dst, img::img_descriptor src)
{
    constexpr yuv_packing_layout l = layout_of(Packing);
    // Output bytes of 16 pixels: Y from one register, the group chroma from
    // another holding U in bytes 0-7 and V in bytes 8-15.
    constexpr int out_bytes = l.pixels == 2 ? 32 : 24;
    // These masks do the reverse of gather16: for each output byte they name the pixel or chroma
    // sample to put there. Index k selects output bytes 0-15 or 16-31.
    __m128i y_mask[2], c_mask[2];
    for (int k = 0; k < 2; ++k) {
        y_mask[k] = make_mask([&](int i) {
            // In Y411, output byte 7 lies in group 1 at position 1, which is l.y[0], so it takes
            // luma sample 4. The search stops at l.pixels because the unused entries of l.y are 0
            // and would match position 0, which holds U in UYVY.
            const int byte = 16 * k + i, group = byte / l.bytes, pos = byte % l.bytes;
            for (int j = 0; j < l.pixels; ++j)
                if (l.y[j] == pos && byte < out_bytes)
                    return group * l.pixels + j;
            return -1;
        });
        c_mask[k] = make_mask([&](int i) {
            const int byte = 16 * k + i, group = byte / l.bytes, pos = byte % l.bytes;
            if (byte >= out_bytes)
                return -1;
            // Output byte 9 of Y411 is group 1, position 3, the place of V, so it takes byte 8 + 1
            // of the chroma register. Luma positions give -1 and stay zero for the OR.
            return pos == l.u ? group : (pos == l.v ? 8 + group : -1);
        });
    }
    const __m128i ones = _mm_set1_epi8(1);
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* ys = line_of(src.planes[0], y);
        const std::uint8_t* us = line_of(src.planes[1], y);
        const std::uint8_t* vs = line_of(src.planes[2], y);
        // 4:2:2 rounds in its blocks, and only in the first 16 * floor((w - 1) / 16) pixels of lines of 17 or more.
        const int vector_end = l.pixels == 2 ? (dst.width >= 17 ? 16 * ((dst.width - 1) / 16) : 0) : dst.width / 16 * 16;
        // For 4:2:2 at least one pixel is always left to the portable function: a width of 32
        // gives a vector_end of 16, so pixels 16 to 31 are averaged with truncation. A pair of 10
        // and 11 becomes 11 in a block but 10 in the tail.
        int x = 0;
        for (; x + 16 <= vector_end; x += 16) {
            const __m128i u = load(us + x), v = load(vs + x);
            __m128i cu, cv;
            if constexpr (l.pixels == 2) {
                // (a + b + 1) >> 1 of each pair
                const __m128i mask = _mm_set1_epi16(0xFF);
                // The mask isolates the first sample of each pair and the shift the second, both
                // as 16-bit lanes with a zero high byte, so the byte-wise average leaves that high
                // byte zero.
                cu = _mm_avg_epu8(_mm_and_si128(u, mask), _mm_srli_epi16(u, 8));
                cv = _mm_avg_epu8(_mm_and_si128(v, mask), _mm_srli_epi16(v, 8));
                // Narrows eight averages to bytes. Packing the register with itself fills the
                // upper half with a duplicate that the 64-bit unpack below ignores.
                cu = _mm_packus_epi16(cu, cu);
                cv = _mm_packus_epi16(cv, cv);
            } else {
                // (a + b + c + d) >> 2 of each group of four
                const __m128i su = _mm_hadd_epi16(_mm_maddubs_epi16(u, ones), _mm_setzero_si128());
                // Multiplying by ones adds neighbouring bytes, and the horizontal add joins two
                // such sums. Four samples reach at most 1020, so nothing overflows, and the shift
                // by 2 truncates exactly as the portable function does.
                const __m128i sv = _mm_hadd_epi16(_mm_maddubs_epi16(v, ones), _mm_setzero_si128());
                cu = _mm_packus_epi16(_mm_srli_epi16(su, 2), _mm_setzero_si128());
                cv = _mm_packus_epi16(_mm_srli_epi16(sv, 2), _mm_setzero_si128());
            }
            // Puts U in bytes 0-7 and V in bytes 8-15, the arrangement c_mask was built for.
            const __m128i chroma = _mm_unpacklo_epi64(cu, cv);
            const __m128i y16 = load(ys + x);
            std::uint8_t* p = d + std::size_t(x / l.pixels) * l.bytes;
            // Luma and chroma bytes never claim the same output position, so OR combines them.
            const __m128i c0 = _mm_or_si128(_mm_shuffle_epi8(y16, y_mask[0]), _mm_shuffle_epi8(chroma, c_mask[0]));
            const __m128i c1 = _mm_or_si128(_mm_shuffle_epi8(y16, y_mask[1]), _mm_shuffle_epi8(chroma, c_mask[1]));
            store(p, c0);
            if constexpr (out_bytes == 32)
                store(p + 16, c1);
            else
                _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), c1);
        }
        // Completes the line from the first pixel the blocks did not reach, which is pixel 0 for
        // narrow lines.
        yuv_detail::yu8p_line_to_packed(Packing, d, ys, us, vs, x, dst.width);
    }
}

void sse41_yu8p_to_bgr3(img::img_descriptor dst, img::img_descriptor src) { yu8p_to_bgr<3>(dst, src); }
void sse41_yu8p_to_bgr4(img::img_descriptor dst, img::img_descriptor src) { yu8p_to_bgr<4>(dst, src); }

// Halves a plane in both directions, 16 output samples at a time, with rounding that differs from
// c_downsample_2x2. Below a width of 32 it returns without writing, so callers must not depend on
// it for narrow planes.
void sse41_downsample_2x2(std::uint8_t* dst, std::int32_t dst_pitch, const std::uint8_t* src, std::int32_t src_pitch,
                          int width, int height)
{
    const int half = width / 2;
    if (half < 16)
        return; // the entry asks for width 32
    const __m128i even = _mm_set1_epi16(0xFF);
    for (int y = 0; y + 1 < height; y += 2) {
        const std::uint8_t* a = src + std::int64_t{y} * src_pitch;
        const std::uint8_t* c = a + src_pitch;
        std::uint8_t* d = dst + std::int64_t{y / 2} * dst_pitch;
        // x counts output samples, so a step consumes 32 source columns from each of two lines.
        // Width 50 gives half = 25 and blocks at 0 and 9, the second ending at the last sample. An
        // odd last column is never used.
        for (int x = 0;; x += 16) {
            if (x > half - 16)
                x = half - 16;
            const __m128i top0 = load(a + 2 * x), top1 = load(a + 2 * x + 16);
            const __m128i bot0 = load(c + 2 * x), bot1 = load(c + 2 * x + 16);
            // m = avg(a, c) per column, then avg of the even and odd columns
            const __m128i m0 = _mm_avg_epu8(top0, bot0), m1 = _mm_avg_epu8(top1, bot1);
            // Splits the column averages into even and odd columns, each packed to 16 bytes, so
            // that horizontal neighbours end up at the same position.
            const __m128i left = _mm_packus_epi16(_mm_and_si128(m0, even), _mm_and_si128(m1, even));
            const __m128i right = _mm_packus_epi16(_mm_srli_epi16(m0, 8), _mm_srli_epi16(m1, 8));
            // Both averaging steps round up, so the result can exceed the truncated mean: a block
            // of 0, 0, 0, 1 gives 1 here and 0 in c_downsample_2x2.
            store(d + x, _mm_avg_epu8(left, right));
            if (x == half - 16)
                break;
        }
    }
}

// Copies luma, then reduces source plane 2 into destination plane 1 and source plane 1 into plane
// 2, as c_yu8p_to_yv12 does. The source must be at least 32 pixels wide for the chroma to be
// written.
void sse41_yu8p_to_yv12(img::img_descriptor dst, img::img_descriptor src)
{
    img::copy_lines(dst.planes[0].data, dst.planes[0].pitch, src.planes[0].data, src.planes[0].pitch, dst.height, dst.width);
    sse41_downsample_2x2(dst.planes[1].data, dst.planes[1].pitch, src.planes[2].data, src.planes[2].pitch, src.width, src.height);
    sse41_downsample_2x2(dst.planes[2].data, dst.planes[2].pitch, src.planes[1].data, src.planes[1].pitch, src.width, src.height);
}

// Handles the end of a line in two ways: 8-byte pixels use an overlapping last block, the
// byte-sized formats a scalar tail. Either gives the same values, because vector and portable
// arithmetic agree.
template <int DstBytes>
void yugp_kernel(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    const int width = dst.width;
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* ys = line_of(src.planes[0], y);
        const std::uint8_t* us = line_of(src.planes[1], y);
        const std::uint8_t* vs = line_of(src.planes[2], y);
        if constexpr (DstBytes == 8) {
            // Moving a block back on a line this short would start it before the line, so the
            // portable function converts all of it.
            if (width < 8) {
                yuv_detail::yugp_line_to_rgb(d, 8, ys, us, vs, 0, width);
                continue;
            }
            // The last block ends at the last pixel.
            for (int x = 0;; x += 8) {
                // Width 12 gives blocks at 0 and 4, with pixels 4 to 7 written twice.
                if (x > width - 8)
                    x = width - 8;
                __m128i b, g, r;
                yugp8_to_rgb(ys + 2 * std::size_t(x), us + 2 * std::size_t(x), vs + 2 * std::size_t(x), b, g, r);
                sse41_store_rgb6(d + 8 * std::size_t(x), b, g, r);
                if (x == width - 8)
                    break;
            }
        } else {
            int x = 0;
            for (; x + 8 <= width; x += 8) {
                __m128i b, g, r;
                yugp8_to_rgb(ys + 2 * std::size_t(x), us + 2 * std::size_t(x), vs + 2 * std::size_t(x), b, g, r);
                // Keeps the high byte of each channel, like the >> 8 in the portable code, and
                // packs the eight values into the low half of the register.
                const __m128i b8 = _mm_packus_epi16(_mm_srli_epi16(b, 8), _mm_setzero_si128());
                const __m128i g8 = _mm_packus_epi16(_mm_srli_epi16(g, 8), _mm_setzero_si128());
                const __m128i r8 = _mm_packus_epi16(_mm_srli_epi16(r, 8), _mm_setzero_si128());
                const __m128i bg = _mm_unpacklo_epi8(b8, g8);
                if constexpr (DstBytes == 4) {
                    // Pairs red with an alpha of 255 (all bits set). Interleaving the (B, G) and
                    // (R, A) pairs as 16-bit units then yields complete four-byte pixels, four per
                    // register.
                    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(-1));
                    store(d + 4 * std::size_t(x), _mm_unpacklo_epi16(bg, ra));
                    store(d + 4 * std::size_t(x) + 16, _mm_unpackhi_epi16(bg, ra));
                } else {
                    // B G R of 8 pixels: 24 bytes from bg pairs and r
                    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_setzero_si128());
                    const __m128i lo = _mm_unpacklo_epi16(bg, ra), hi = _mm_unpackhi_epi16(bg, ra);
                    // Removes the fourth byte of each pixel, leaving 12 packed bytes at the bottom
                    // and zeros above, so the next register's bytes can be merged in with OR.
                    const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
                    const __m128i p0 = _mm_shuffle_epi8(lo, drop), p1 = _mm_shuffle_epi8(hi, drop);
                    // The first store holds the 12 bytes of p0 and the first 4 of p1; the second
                    // holds the other 8 of p1. Together they write exactly 24 bytes, so a block
                    // that ends at the last pixel does not write past the line.
                    store(d + 3 * std::size_t(x), _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * std::size_t(x) + 16), _mm_srli_si128(p1, 4));
                }
            }
            yuv_detail::yugp_line_to_rgb(d, DstBytes, ys, us, vs, x, width);
        }
    }
}

void sse41_yugp_to_bgr3(img::img_descriptor dst, img::img_descriptor src) { yugp_kernel<3>(dst, src); }
void sse41_yugp_to_bgr4(img::img_descriptor dst, img::img_descriptor src) { yugp_kernel<4>(dst, src); }
void sse41_yugp_to_rgb6(img::img_descriptor dst, img::img_descriptor src) { yugp_kernel<8>(dst, src); }

void sse41_yufp_to_rgb6(img::img_descriptor dst, img::img_descriptor src)
{
    const int width = dst.width;
    // Groups of four up to the last one to four pixels, which go one by one.
    const int vector_end = width >= 5 ? 4 * ((width - 1) / 4) : 0;
    // Each 32-bit lane holds 65535 and is shifted to the upper half below, next to red.
    const __m128i alpha = _mm_set1_epi32(0xFFFF);
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* ys = line_of(src.planes[0], y);
        const std::uint8_t* us = line_of(src.planes[1], y);
        const std::uint8_t* vs = line_of(src.planes[2], y);
        // The blocks end at vector_end, which always leaves one to four pixels of a non-empty
        // line: width 8 gives 4 and width 9 gives 8. Changing that bound changes which pixels are
        // rounded and which truncated.
        int x = 0;
        for (; x < vector_end; x += 4) {
            __m128i b, g, r;
            // Offsets are in bytes, with four bytes to a float sample.
            yufp4_to_rgb(ys + 4 * x, us + 4 * x, vs + 4 * x, b, g, r);
            // 32-bit lanes: B | G << 16 and R | A << 16, then interleave
            const __m128i bg = _mm_or_si128(b, _mm_slli_epi32(g, 16));
            const __m128i ra = _mm_or_si128(r, _mm_slli_epi32(alpha, 16));
            // Each 32-bit half is two finished channels, so interleaving bg with ra gives two
            // 8-byte pixels per store. The OR above depends on yufp4_to_rgb keeping blue and red
            // within 16 bits.
            store(d + 8 * std::size_t(x), _mm_unpacklo_epi32(bg, ra));
            store(d + 8 * std::size_t(x) + 16, _mm_unpackhi_epi32(bg, ra));
        }
        // Planes need not be aligned: the samples are copied out.
        const auto sample = [](const std::uint8_t* p, int i) { float f; __builtin_memcpy(&f, p + 4 * std::size_t(i), 4); return f; };
        for (; x < width; ++x)
            yufp_pixel_to_rgb6(d + 8 * std::size_t(x), sample(ys, x), sample(us, x), sample(vs, x));
    }
}

// The kernel lists in yuv_kernels.cpp take the addresses of these functions, but the bodies are
// visible only here, so a new list entry needs its packing added below. Conversions to and from
// YU8p exist for YUY2 and Y411.
template void sse41_packed_yuv_to_y800<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void sse41_packed_yuv_to_y800<yuv_packing::uyvy>(img::img_descriptor, img::img_descriptor);
template void sse41_packed_yuv_to_y800<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);
template void sse41_packed_yuv_to_y800<yuv_packing::y412>(img::img_descriptor, img::img_descriptor);
template void sse41_packed_yuv_to_yu8p<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void sse41_packed_yuv_to_yu8p<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);
template void sse41_yu8p_to_packed_yuv<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void sse41_yu8p_to_packed_yuv<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);

} // namespace img_filter

// AVX2 kernels of YUV to BGR, 32 pixels per step. The weighted chroma sums
// come from pmaddubsw on interleaved (U, V) bytes; every sum is exact in a
// signed 16-bit lane (at most 111 x 255 = 28305 before the luma is added), so
// the bytes equal those of the kernels these replace: the SSE4.1 weights for
// "YU8p", the portable weights for "YUY2" and "UYVY". Compiled alone with
// -mavx2; holds kernels only (see sse41_helpers.h).

#include "image_pipeline/kernels/yuv_kernels.h"

#include "image_pipeline/kernels/avx2_helpers.h"
#include "image_pipeline/kernels/sse41_helpers.h"

namespace img_filter {
namespace {

// Weights of one variant: blue = 64 Y + ub u, green = 64 Y - ug u - vg v,
// red = 64 Y + vr v, with u = U - 128 and v = V - 128.
struct yuv_weights {
    int ub, ug, vg, vr;
};

constexpr yuv_weights k_sse41_weights{111, 22, 45, 88};
constexpr yuv_weights k_portable_weights{111, 21, 45, 87};

// Byte pairs (weight of U, weight of V) for pmaddubsw and the constant that
// takes the 128 off both chroma samples.
struct chroma_madd {
    __m256i blue, green, red;
    __m256i blue_bias, green_bias, red_bias;

    explicit chroma_madd(const yuv_weights& w)
        : blue(pair(w.ub, 0)), green(pair(-w.ug, -w.vg)), red(pair(0, w.vr)),
          blue_bias(_mm256_set1_epi16(static_cast<short>(-128 * w.ub))),
          green_bias(_mm256_set1_epi16(static_cast<short>(128 * (w.ug + w.vg)))),
          red_bias(_mm256_set1_epi16(static_cast<short>(-128 * w.vr)))
    {
    }

    static __m256i pair(int u_weight, int v_weight)
    {
        return _mm256_set1_epi16(static_cast<short>((u_weight & 0xFF) | ((v_weight & 0xFF) << 8)));
    }
};

// Sixteen pixels: luma as 16-bit lanes, (U, V) byte pairs in the same lanes.
// Results floor(sum / 64) in 16-bit lanes, not yet saturated.
void yuv_to_bgr16(const chroma_madd& m, __m256i y16, __m256i uv, __m256i& b, __m256i& g, __m256i& r)
{
    const __m256i y64 = _mm256_slli_epi16(y16, 6);
    b = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(y64, m.blue_bias), _mm256_maddubs_epi16(uv, m.blue)), 6);
    g = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(y64, m.green_bias), _mm256_maddubs_epi16(uv, m.green)), 6);
    r = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(y64, m.red_bias), _mm256_maddubs_epi16(uv, m.red)), 6);
}

// 32 pixels of three byte channels, in pixel order, to "BGR3" or "BGR4".
template <int DstBytes>
void store_pixels(std::uint8_t* d, __m256i b, __m256i g, __m256i r)
{
    if constexpr (DstBytes == 3)
        avx2_store_bgr3(d, b, g, r);
    else
        avx2_store_bgr4(d, b, g, r);
}

// Blocks of 32 pixels from the line's start; the last block is moved back
// to end at the line's last pixel (an even column for the packed formats).
template <typename Block>
void for_each_block(int width, Block fn)
{
    for (int x = 0;; x += 32) {
        if (x > width - 32)
            x = width - 32;
        fn(x);
        if (x == width - 32)
            return;
    }
}

template <int DstBytes>
void yu8p_to_bgr(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    const int width = dst.width;
    if (width < 32)
        return; // the entries never send these: blocks of 32 would leave the line
    const chroma_madd m(k_sse41_weights);
    const __m256i zero = _mm256_setzero_si256();
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* ys = line_of(src.planes[0], y);
        const std::uint8_t* us = line_of(src.planes[1], y);
        const std::uint8_t* vs = line_of(src.planes[2], y);
        for_each_block(width, [&](int x) {
            const __m256i y8 = load256(ys + x), u8 = load256(us + x), v8 = load256(vs + x);
            // Unpacking works within 128-bit halves; packing back undoes it.
            __m256i b_lo, g_lo, r_lo, b_hi, g_hi, r_hi;
            yuv_to_bgr16(m, _mm256_unpacklo_epi8(y8, zero), _mm256_unpacklo_epi8(u8, v8), b_lo, g_lo, r_lo);
            yuv_to_bgr16(m, _mm256_unpackhi_epi8(y8, zero), _mm256_unpackhi_epi8(u8, v8), b_hi, g_hi, r_hi);
            store_pixels<DstBytes>(d + DstBytes * std::size_t(x), _mm256_packus_epi16(b_lo, b_hi),
                                   _mm256_packus_epi16(g_lo, g_hi), _mm256_packus_epi16(r_lo, r_hi));
        });
    }
}

// Where luma and chroma lie in a 4:2:2 pair.
template <yuv_packing P>
struct pair_layout;

template <>
struct pair_layout<yuv_packing::yuy2> { // Y0 U Y1 V
    static __m256i luma(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi16(0xFF)); }
    static __m256i chroma(__m256i v)
    {
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 3, 1, 3, 5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15, 1, 3, 1, 3,
                                                       5, 7, 5, 7, 9, 11, 9, 11, 13, 15, 13, 15));
    }
};

template <>
struct pair_layout<yuv_packing::uyvy> { // U Y0 V Y1
    static __m256i luma(__m256i v) { return _mm256_srli_epi16(v, 8); }
    static __m256i chroma(__m256i v)
    {
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 2, 0, 2, 4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14, 0, 2, 0, 2,
                                                       4, 6, 4, 6, 8, 10, 8, 10, 12, 14, 12, 14));
    }
};

// One pass from the packed pairs: 32 pixels are 64 source bytes.
template <yuv_packing P, int DstBytes>
void packed_422_to_bgr(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    const int width = dst.width;
    if (width < 32 || width % 2 != 0)
        return; // the entries never send these
    const chroma_madd m(k_portable_weights);
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        for_each_block(width, [&](int x) {
            const __m256i first = load256(s + 2 * std::size_t(x)), second = load256(s + 2 * std::size_t(x) + 32);
            __m256i b0, g0, r0, b1, g1, r1;
            yuv_to_bgr16(m, pair_layout<P>::luma(first), pair_layout<P>::chroma(first), b0, g0, r0);
            yuv_to_bgr16(m, pair_layout<P>::luma(second), pair_layout<P>::chroma(second), b1, g1, r1);
            // packus interleaves the halves: [0-7, 16-23 | 8-15, 24-31].
            const auto in_order = [](__m256i lo, __m256i hi) {
                return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
            };
            store_pixels<DstBytes>(d + DstBytes * std::size_t(x), in_order(b0, b1), in_order(g0, g1), in_order(r0, r1));
        });
    }
}

} // namespace

void avx2_yu8p_to_bgr3(img::img_descriptor dst, img::img_descriptor src) { yu8p_to_bgr<3>(dst, src); }
void avx2_yu8p_to_bgr4(img::img_descriptor dst, img::img_descriptor src) { yu8p_to_bgr<4>(dst, src); }

template <yuv_packing P>
void avx2_packed_422_to_bgr3(img::img_descriptor dst, img::img_descriptor src)
{
    packed_422_to_bgr<P, 3>(dst, src);
}

template <yuv_packing P>
void avx2_packed_422_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    packed_422_to_bgr<P, 4>(dst, src);
}

template void avx2_packed_422_to_bgr3<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void avx2_packed_422_to_bgr3<yuv_packing::uyvy>(img::img_descriptor, img::img_descriptor);
template void avx2_packed_422_to_bgr4<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void avx2_packed_422_to_bgr4<yuv_packing::uyvy>(img::img_descriptor, img::img_descriptor);

} // namespace img_filter

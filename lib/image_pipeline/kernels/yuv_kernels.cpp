/*
 * Converts YUV images between packed, planar and 4:2:0 layouts and to BGR or luma in portable
 * scalar code, and builds the lists that pair a destination and source format with a kernel. A
 * typical kernel walks dst.height lines, finds each line's start with line_of and hands the
 * pointers to a pixel or line function. The 8-bit colour arithmetic sits in yuv_to_bgr and the
 * 16-bit arithmetic in yuv_detail::yugp_line_to_rgb. The yuv_detail functions also finish lines
 * begun by SSE4.1 kernels, so a change there reaches both sets. The SSE4.1 and AVX2 lists are
 * built here too, naming kernels compiled in their own files. Kernels keep no state between calls.
 */
#include "image_pipeline/kernels/yuv_kernels.h"

#include <cstring>

#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;
using portable::word_at;
using portable::put_word;

using namespace img::fcc;

// Casts the enum to a table index, so the enumerators and the rows of yuv_packing_layouts must
// stay in the same order. Being constexpr, it lets the template kernels fix their group size at
// compile time.
constexpr yuv_packing_layout layout_of(yuv_packing p)
{
    return yuv_packing_layouts[static_cast<int>(p)];
}

// Drops the 6 fraction bits of the weights and saturates. Nothing is added for rounding, so a sum
// of 127 gives 1, and a sum of -1 becomes -1 and is then clamped to 0.
std::uint8_t clamp_byte(std::int32_t sum)
{
    const std::int32_t v = sum >> 6; // rounds toward minus infinity
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Weights are in 64ths, with chroma centred on 128. For y = 100, u8 = 138, v8 = 128, u is 10 and v
// is 0: blue is 7510 >> 6 = 117, green 6190 >> 6 = 96, red 6400 >> 6 = 100. The AVX2 4:2:2 kernels
// promise the same bytes, so k_portable_weights there has to change together with these numbers.
void yuv_to_bgr(std::uint8_t* d, int dst_bytes, int y, int u8, int v8)
{
    const std::int32_t u = u8 - 128, v = v8 - 128;
    d[0] = clamp_byte(64 * y + 111 * u);
    d[1] = clamp_byte(64 * y - 21 * u - 45 * v);
    d[2] = clamp_byte(64 * y + 87 * v);
    if (dst_bytes == 4)
        d[3] = 255;
}

// The 16-bit counterpart of clamp_byte, for weights with 14 fraction bits (16384 stands for 1.0).
std::uint16_t clamp_word(std::int32_t sum)
{
    const std::int32_t v = sum >> 14;
    return static_cast<std::uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

// Works group by group, with all pixels of a group using the same U and V bytes. The group count
// is rounded down, so pixels after the last whole group are not written; widths should be
// multiples of l.pixels.
template <yuv_packing Packing, int DstBytes>
void packed_to_bgr(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    constexpr yuv_packing_layout l = layout_of(Packing);
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        for (int g = 0; g < dst.width / l.pixels; ++g) {
            const std::uint8_t* group = s + std::size_t(g) * l.bytes;
            for (int i = 0; i < l.pixels; ++i)
                yuv_to_bgr(d + std::size_t(g * l.pixels + i) * DstBytes, DstBytes, group[l.y[i]], group[l.u], group[l.v]);
        }
    }
}

// Every pixel has its own U and V sample here, so there are no groups and any width is converted
// completely.
template <int DstBytes>
void yu8p_to_bgr(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* ys = line_of(src.planes[0], y);
        const std::uint8_t* us = line_of(src.planes[1], y);
        const std::uint8_t* vs = line_of(src.planes[2], y);
        for (int x = 0; x < dst.width; ++x)
            yuv_to_bgr(d + std::size_t(x) * DstBytes, DstBytes, ys[x], us[x], vs[x]);
    }
}

// Runs the shared line function over the whole line, from pixel 0. The SSE4.1 kernels call the
// same function with a later first pixel, or for whole lines that are too short for a block.
template <int DstBytes>
void yugp_to_rgb(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    for (int y = 0; y < dst.height; ++y)
        yuv_detail::yugp_line_to_rgb(line_of(dst.planes[0], y), DstBytes, line_of(src.planes[0], y),
                                     line_of(src.planes[1], y), line_of(src.planes[2], y), 0, dst.width);
}

// Describes the luma plane as a one-plane image over the same memory, so that a general image copy
// can be used on it. No pixels are copied here, and the result is usable only as long as the
// image's own buffer.
img::img_descriptor plane0_as_y800(const img::img_descriptor& image)
{
    img::img_descriptor d;
    d.fourcc = Y800;
    d.width = image.width;
    d.height = image.height;
    d.buffer_size = image.planes[0].pitch * image.height;
    d.planes[0] = image.planes[0];
    return d;
}

// Both sides are wrapped as Y800, so copy_image is given two images of the same format even when
// the real formats differ, as with YU8p to YV12.
void copy_luma(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    img::copy_image(plane0_as_y800(dst), plane0_as_y800(src));
}

} // namespace

namespace yuv_detail {

// Repeats a group's U and V for each of its pixels, which gives full-width chroma planes. In Y411
// with x = 4 the group starts at byte 6: y[4..7] come from its bytes 1, 2, 4 and 5, all four u
// from byte 0 and all four v from byte 3. Pixel and group positions both derive from x, so a first
// inside a group would misplace the samples. An incomplete group at the end is left alone.
void packed_line_to_yu8p(yuv_packing packing, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v,
                         const std::uint8_t* src, int first, int width) noexcept
{
    const yuv_packing_layout l = layout_of(packing);
    for (int x = first; x + l.pixels <= width; x += l.pixels) {
        const std::uint8_t* group = src + std::size_t(x / l.pixels) * l.bytes;
        for (int i = 0; i < l.pixels; ++i) {
            y[x + i] = group[l.y[i]];
            u[x + i] = group[l.u];
            v[x + i] = group[l.v];
        }
    }
}

// The reverse of packed_line_to_yu8p: luma is copied and the chroma of a group is averaged. Planes
// made by that function hold equal chroma within a group, so packing them again gives back the
// original bytes.
void yu8p_line_to_packed(yuv_packing packing, std::uint8_t* dst, const std::uint8_t* y, const std::uint8_t* u,
                         const std::uint8_t* v, int first, int width) noexcept
{
    const yuv_packing_layout l = layout_of(packing);
    // Base-2 logarithm of the group size, so the shift below divides by 2 or 4.
    const int shift = l.pixels == 2 ? 1 : 2;
    for (int x = first; x + l.pixels <= width; x += l.pixels) {
        std::uint8_t* group = dst + std::size_t(x / l.pixels) * l.bytes;
        int su = 0, sv = 0;
        for (int i = 0; i < l.pixels; ++i) {
            group[l.y[i]] = y[x + i];
            su += u[x + i];
            sv += v[x + i];
        }
        // The average is truncated: U samples 10 and 11 give 21 >> 1 = 10. The SSE4.1 blocks for
        // 4:2:2 round up instead and would give 11.
        group[l.u] = static_cast<std::uint8_t>(su >> shift);
        group[l.v] = static_cast<std::uint8_t>(sv >> shift);
    }
}

// Samples are 16-bit words, hence the factor 2 in the offsets, and chroma is centred on 32768. The
// weights carry 14 fraction bits. yugp8_to_rgb in the SSE4.1 file uses the same weights, and its
// kernels finish their lines here, so the two must change together or a line's end will differ
// from its start.
void yugp_line_to_rgb(std::uint8_t* dst, int dst_bytes, const std::uint8_t* y, const std::uint8_t* u,
                      const std::uint8_t* v, int first, int width) noexcept
{
    for (int x = first; x < width; ++x) {
        const std::int32_t yy = word_at(y + 2 * std::size_t(x));
        const std::int32_t uu = word_at(u + 2 * std::size_t(x)) - 32768;
        const std::int32_t vv = word_at(v + 2 * std::size_t(x)) - 32768;
        // The sums fit a signed 32-bit integer even at the extremes: 16384 * 65535 + 28999 * 32767
        // is 2023935673, below 2147483647. Larger weights could overflow. For yy = 40000 and uu =
        // 1000 the sum is 684359000, and the shift by 14 gives a blue of 41769.
        const std::uint16_t b = clamp_word(16384 * yy + 28999 * uu);
        const std::uint16_t g = clamp_word(16384 * yy - 5636 * uu - 11698 * vv);
        const std::uint16_t r = clamp_word(16384 * yy + 22986 * vv);
        std::uint8_t* p = dst + std::size_t(x) * dst_bytes;
        // Eight bytes per pixel means four 16-bit words, B, G, R and an opaque alpha; the
        // byte-sized output below is skipped.
        if (dst_bytes == 8) {
            put_word(p, b);
            put_word(p + 2, g);
            put_word(p + 4, r);
            put_word(p + 6, 65535);
            continue;
        }
        // 8-bit output keeps the high byte and does not round: 41769 >> 8 is 163.
        p[0] = static_cast<std::uint8_t>(b >> 8);
        p[1] = static_cast<std::uint8_t>(g >> 8);
        p[2] = static_cast<std::uint8_t>(r >> 8);
        if (dst_bytes == 4)
            p[3] = 255; // every kernel that writes alpha writes it opaque
    }
}

} // namespace yuv_detail

// Fixing the pixel size as a template argument gives a plain function with the two-descriptor
// signature that the kernel lists store.
template <yuv_packing Packing>
void c_packed_yuv_to_bgr3(img::img_descriptor dst, img::img_descriptor src)
{
    packed_to_bgr<Packing, 3>(dst, src);
}

template <yuv_packing Packing>
void c_packed_yuv_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    packed_to_bgr<Packing, 4>(dst, src);
}

// Picks out the luma bytes and steps over the chroma, with no range conversion. In UYVY, pixels 2
// and 3 come from the group at byte 4, that is from bytes 5 and 7.
template <yuv_packing Packing>
void c_packed_yuv_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    constexpr yuv_packing_layout l = layout_of(Packing);
    for (int y = 0; y < dst.height; ++y) {
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        for (int x = 0; x + l.pixels <= dst.width; x += l.pixels)
            for (int i = 0; i < l.pixels; ++i)
                d[x + i] = s[std::size_t(x / l.pixels) * l.bytes + l.y[i]];
    }
}

// All three destination planes are written at full width and height, since the line function
// repeats chroma per pixel.
template <yuv_packing Packing>
void c_packed_yuv_to_yu8p(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y)
        yuv_detail::packed_line_to_yu8p(Packing, line_of(dst.planes[0], y), line_of(dst.planes[1], y),
                                        line_of(dst.planes[2], y), line_of(src.planes[0], y), 0, dst.width);
}

// Chroma is reduced along the line only; neighbouring lines are never mixed, because the packed
// formats hold chroma for each line.
template <yuv_packing Packing>
void c_yu8p_to_packed_yuv(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y)
        yuv_detail::yu8p_line_to_packed(Packing, line_of(dst.planes[0], y), line_of(src.planes[0], y),
                                        line_of(src.planes[1], y), line_of(src.planes[2], y), 0, dst.width);
}

void c_yu8p_to_bgr3(img::img_descriptor dst, img::img_descriptor src) { yu8p_to_bgr<3>(dst, src); }
void c_yu8p_to_bgr4(img::img_descriptor dst, img::img_descriptor src) { yu8p_to_bgr<4>(dst, src); }
void c_yugp_to_bgr3(img::img_descriptor dst, img::img_descriptor src) { yugp_to_rgb<3>(dst, src); }
void c_yugp_to_bgr4(img::img_descriptor dst, img::img_descriptor src) { yugp_to_rgb<4>(dst, src); }
// Instantiated with 8, not 6: the RGB6 pixel has a fourth 16-bit word for alpha.
void c_yugp_to_rgb6(img::img_descriptor dst, img::img_descriptor src) { yugp_to_rgb<8>(dst, src); }

// Luma is already a complete plane, so this is a plain copy and the chroma planes are not read.
void c_yu8p_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    copy_luma(dst, src);
}

// Averages 2x2 blocks with truncation: 1, 2, 2, 2 sum to 7 and give 1. An odd last column or row
// has no partner and is ignored, so a width of 5 yields 2 samples. Line offsets are computed in 64
// bits, so pitch times line number cannot overflow 32 bits on large images.
void c_downsample_2x2(std::uint8_t* dst, std::int32_t dst_pitch, const std::uint8_t* src, std::int32_t src_pitch,
                      int width, int height)
{
    for (int y = 0; y + 1 < height; y += 2) {
        const std::uint8_t* a = src + std::int64_t{y} * src_pitch;
        const std::uint8_t* c = a + src_pitch;
        std::uint8_t* d = dst + std::int64_t{y / 2} * dst_pitch;
        for (int x = 0; x + 1 < width; x += 2)
            d[x / 2] = static_cast<std::uint8_t>((a[x] + a[x + 1] + c[x] + c[x + 1]) >> 2);
    }
}

// The chroma planes cross over: source plane 2 (V) goes to destination plane 1 and source plane 1
// (U) to plane 2. Passing equal indices would swap the colours.
void c_yu8p_to_yv12(img::img_descriptor dst, img::img_descriptor src)
{
    copy_luma(dst, src);
    c_downsample_2x2(dst.planes[1].data, dst.planes[1].pitch, src.planes[2].data, src.planes[2].pitch, src.width, src.height);
    c_downsample_2x2(dst.planes[2].data, dst.planes[2].pitch, src.planes[1].data, src.planes[1].pitch, src.width, src.height);
}

// Planes 1 and 2 are not touched and keep whatever the buffer held, so this suits callers that
// ignore chroma or fill it themselves.
void c_y800_to_yuv420_luma_only(img::img_descriptor dst, img::img_descriptor src)
{
    img::copy_lines(dst.planes[0].data, dst.planes[0].pitch, src.planes[0].data, src.planes[0].pitch, dst.height, dst.width);
}

// Fills chroma with 128, which yuv_to_bgr treats as zero, so the image is neutral grey. Both
// planes get the same value, so the order of U and V does not matter and one kernel serves YV12
// and I420.
void c_y800_to_yuv420(img::img_descriptor dst, img::img_descriptor src)
{
    c_y800_to_yuv420_luma_only(dst, src);
    for (int plane = 1; plane <= 2; ++plane)
        for (int y = 0; y < dst.height / 2; ++y)
            std::memset(line_of(dst.planes[plane], y), 128, static_cast<std::size_t>(dst.width / 2));
}

namespace {
constexpr yuv_packing P_YUY2 = yuv_packing::yuy2, P_UYVY = yuv_packing::uyvy, P_Y411 = yuv_packing::y411,
                      P_Y412 = yuv_packing::y412;
} // namespace

// An entry names the destination format first, then the source, then the kernel. The array is
// static, so the entries outlive the call that returns the list.
conversion_kernel_list c_y800_to_yv12_grey_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {YV12, Y800, c_y800_to_yuv420, 2, 2, 1, 2}, {I420, Y800, c_y800_to_yuv420, 2, 2, 1, 2}};
    return list_of(entries);
}

// Covers the same format pairs as c_y800_to_yv12_grey_kernels; the choice of list decides whether
// chroma is written or left alone.
conversion_kernel_list c_y800_to_yv12_luma_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {YV12, Y800, c_y800_to_yuv420_luma_only, 2, 2, 1, 2}, {I420, Y800, c_y800_to_yuv420_luma_only, 2, 2, 1, 2}};
    return list_of(entries);
}

conversion_kernel_list c_y41x_to_bgr_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, Y411, c_packed_yuv_to_bgr4<P_Y411>, 4, 1, 4, 1}, {BGR3, Y411, c_packed_yuv_to_bgr3<P_Y411>, 4, 1, 4, 1},
        {BGR4, Y412, c_packed_yuv_to_bgr4<P_Y412>, 4, 1, 4, 1}, {BGR3, Y412, c_packed_yuv_to_bgr3<P_Y412>, 4, 1, 4, 1}};
    return list_of(entries);
}

conversion_kernel_list c_y41x_to_y800_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {Y800, Y411, c_packed_yuv_to_y800<P_Y411>, 4, 1, 4, 1}, {Y800, Y412, c_packed_yuv_to_y800<P_Y412>, 4, 1, 4, 1}};
    return list_of(entries);
}

// Holds both directions, unpacking and packing. The SSE4.1 lists have no counterpart for Y412 and
// YU8p, so Y411 has its own list.
conversion_kernel_list c_y412_yu8p_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {YU8p, Y412, c_packed_yuv_to_yu8p<P_Y412>, 4, 1, 4, 1}, {Y412, YU8p, c_yu8p_to_packed_yuv<P_Y412>, 4, 1, 4, 1}};
    return list_of(entries);
}

conversion_kernel_list c_y411_yu8p_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {YU8p, Y411, c_packed_yuv_to_yu8p<P_Y411>, 4, 1, 4, 1}, {Y411, YU8p, c_yu8p_to_packed_yuv<P_Y411>, 4, 1, 4, 1}};
    return list_of(entries);
}

// Shares its format pairs with sse41_yuy2_yu8p_kernels, but packing is not byte-identical: chroma
// is truncated here and rounded in the SSE4.1 blocks.
conversion_kernel_list c_yuy2_yu8p_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {YU8p, YUY2, c_packed_yuv_to_yu8p<P_YUY2>, 2, 1, 2, 1}, {YUY2, YU8p, c_yu8p_to_packed_yuv<P_YUY2>, 2, 1, 2, 1}};
    return list_of(entries);
}

conversion_kernel_list c_yuy2_to_bgr_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, YUY2, c_packed_yuv_to_bgr4<P_YUY2>, 2, 1, 2, 1}, {BGR3, YUY2, c_packed_yuv_to_bgr3<P_YUY2>, 2, 1, 2, 1}};
    return list_of(entries);
}

conversion_kernel_list c_uyvy_to_bgr_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, UYVY, c_packed_yuv_to_bgr4<P_UYVY>, 2, 1, 2, 1}, {BGR3, UYVY, c_packed_yuv_to_bgr3<P_UYVY>, 2, 1, 2, 1}};
    return list_of(entries);
}

conversion_kernel_list c_yuv422_to_y800_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {Y800, YUY2, c_packed_yuv_to_y800<P_YUY2>, 2, 1, 2, 1}, {Y800, UYVY, c_packed_yuv_to_y800<P_UYVY>, 2, 1, 2, 1}};
    return list_of(entries);
}

// Listed for YV12 alone, as the kernel places V in plane 1.
conversion_kernel_list c_yu8p_to_yv12_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {{YV12, YU8p, c_yu8p_to_yv12, 2, 2, 2, 2}};
    return list_of(entries);
}

conversion_kernel_list c_yu8p_to_bgr_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, YU8p, c_yu8p_to_bgr4, 1, 1, 1, 1}, {BGR3, YU8p, c_yu8p_to_bgr3, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list c_yugp_to_rgb_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {RGB6, YUGp, c_yugp_to_rgb6, 1, 1, 2, 1}, {BGR4, YUGp, c_yugp_to_bgr4, 1, 1, 2, 1}, {BGR3, YUGp, c_yugp_to_bgr3, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list c_yu8p_to_y800_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {{Y800, YU8p, c_yu8p_to_y800, 1, 1, 1, 1}};
    return list_of(entries);
}

// The lists of SSE4.1 kernels are built here because the file compiled with -msse4.1 holds kernels
// only. Each template named in them needs an explicit instantiation in that file, or linking
// fails.
conversion_kernel_list sse41_y411_yu8p_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {YU8p, Y411, sse41_packed_yuv_to_yu8p<P_Y411>, 4, 1, 4, 1}, {Y411, YU8p, sse41_yu8p_to_packed_yuv<P_Y411>, 4, 1, 4, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_yuy2_yu8p_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {YU8p, YUY2, sse41_packed_yuv_to_yu8p<P_YUY2>, 2, 1, 2, 1}, {YUY2, YU8p, sse41_yu8p_to_packed_yuv<P_YUY2>, 2, 1, 2, 1}};
    return list_of(entries);
}

// The 32 is a requirement of sse41_downsample_2x2, which writes 16 chroma samples at a time and so
// needs 32 luma columns.
conversion_kernel_list sse41_yu8p_to_yv12_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {{YV12, YU8p, sse41_yu8p_to_yv12, 32, 2, 2, 2}};
    return list_of(entries);
}

// These kernels use the weights 22 and 88 where the portable ones use 21 and 87, so green and red
// can differ slightly between the two sets.
conversion_kernel_list sse41_yu8p_to_bgr_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, YU8p, sse41_yu8p_to_bgr4, 16, 1, 1, 1}, {BGR3, YU8p, sse41_yu8p_to_bgr3, 16, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list avx2_yu8p_to_bgr_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, YU8p, avx2_yu8p_to_bgr4, 32, 1, 1, 1}, {BGR3, YU8p, avx2_yu8p_to_bgr3, 32, 1, 1, 1}};
    return list_of(entries);
}

// The 32 and the 2 mirror the guard in packed_422_to_bgr, which returns without writing for
// narrower or odd widths.
conversion_kernel_list avx2_yuv422_to_bgr_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, YUY2, avx2_packed_422_to_bgr4<P_YUY2>, 32, 1, 2, 1}, {BGR3, YUY2, avx2_packed_422_to_bgr3<P_YUY2>, 32, 1, 2, 1},
        {BGR4, UYVY, avx2_packed_422_to_bgr4<P_UYVY>, 32, 1, 2, 1}, {BGR3, UYVY, avx2_packed_422_to_bgr3<P_UYVY>, 32, 1, 2, 1}};
    return list_of(entries);
}

// Also carries the conversion from YUfp, the floating-point planar format, which none of the
// portable lists offers.
conversion_kernel_list sse41_yugp_to_rgb_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {RGB6, YUGp, sse41_yugp_to_rgb6, 1, 1, 2, 1}, {BGR4, YUGp, sse41_yugp_to_bgr4, 1, 1, 2, 1},
        {BGR3, YUGp, sse41_yugp_to_bgr3, 1, 1, 1, 1}, {RGB6, YUfp, sse41_yufp_to_rgb6, 1, 1, 2, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_y41x_to_y800_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {Y800, Y411, sse41_packed_yuv_to_y800<P_Y411>, 16, 1, 4, 1}, {Y800, Y412, sse41_packed_yuv_to_y800<P_Y412>, 16, 1, 4, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_yuv422_to_y800_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {Y800, YUY2, sse41_packed_yuv_to_y800<P_YUY2>, 16, 1, 2, 1}, {Y800, UYVY, sse41_packed_yuv_to_y800<P_UYVY>, 16, 1, 2, 1}};
    return list_of(entries);
}

} // namespace img_filter

namespace img_filter {

// The template bodies exist only in this file, so other files can link only to the packings
// instantiated here. UYVY has no conversion to or from YU8p among them.
template void c_packed_yuv_to_bgr3<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_bgr3<yuv_packing::uyvy>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_bgr3<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_bgr3<yuv_packing::y412>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_bgr4<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_bgr4<yuv_packing::uyvy>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_bgr4<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_bgr4<yuv_packing::y412>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_y800<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_y800<yuv_packing::uyvy>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_y800<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_y800<yuv_packing::y412>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_yu8p<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_yu8p<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);
template void c_packed_yuv_to_yu8p<yuv_packing::y412>(img::img_descriptor, img::img_descriptor);
template void c_yu8p_to_packed_yuv<yuv_packing::yuy2>(img::img_descriptor, img::img_descriptor);
template void c_yu8p_to_packed_yuv<yuv_packing::y411>(img::img_descriptor, img::img_descriptor);
template void c_yu8p_to_packed_yuv<yuv_packing::y412>(img::img_descriptor, img::img_descriptor);

} // namespace img_filter

/*
 * Converts images between mono, BGR, 16-bit-per-channel RGB6 and HSV layouts, one line at a time.
 * Each plain C kernel hands a line function to for_each_line, which walks the first plane of both
 * images; the pixel work sits in those line functions and in hsv_to_bgr. Sizes are taken from the
 * destination and not compared with the source, so callers must pass matching images. The list
 * functions at the end publish the kernels with their format pairs, in a plain C and an SSE4.1
 * set, and no kernel here keeps state between calls.
 */
#include "image_pipeline/kernels/rgb_mono_hsv.h"

#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;
using portable::word_at;
using portable::put_word;

using namespace img::fcc;

// The callback receives the destination line first, then the source line. The row count is the
// destination's, so the source needs at least as many rows.
template <typename Line>
void for_each_line(const img::img_descriptor& dst, const img::img_descriptor& src, Line line)
{
    for (int y = 0; y < dst.height; ++y)
        line(line_of(dst.planes[0], y), line_of(src.planes[0], y));
}

std::uint8_t luma_byte(float s)
{
    if (!(s >= 0.0f))
        return 0;
    if (s > 255.0f)
        return 255;
    return static_cast<std::uint8_t>(s);
}

// SrcBytes is only the step between pixels: blue, green and red are the first three bytes, and a
// fourth one is ignored.
template <int SrcBytes>
void bgr_line_to_y800(std::uint8_t* d, const std::uint8_t* s, int width)
{
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = s + std::size_t(x) * SrcBytes;
        const float r = p[2], g = p[1], b = p[0];
        // The grouping of the sums fixes the order of float rounding, so regrouping them can
        // change a result near a byte boundary. Pure red gives 0.299 * 255 + 0.5 = 76.745, stored
        // as 76.
        d[x] = luma_byte((0.299f * r + 0.587f * g) + (0.114f * b + 0.5f));
    }
}

// For 4-byte sources the fourth byte is skipped, not carried over: the output alpha is always
// opaque.
template <int SrcBytes>
void hsv_line_to_bgr4(std::uint8_t* d, const std::uint8_t* s, int width)
{
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = s + std::size_t(x) * SrcBytes;
        const bgr8 c = hsv_to_bgr(p[0], p[1], p[2]);
        d[4 * x] = c.b;
        d[4 * x + 1] = c.g;
        d[4 * x + 2] = c.r;
        d[4 * x + 3] = 255;
    }
}

} // namespace

// Works in 15-bit integers. The hue picks one of six sectors; v becomes the strongest channel, p
// the weakest, and q or t the one that falls or rises across the sector. Hue 100 with s and v at
// 255 gives h15 = 12850, sector 2 and r = 11568, hence blue 90, green 255, red 0.
bgr8 hsv_to_bgr(std::uint8_t h, std::uint8_t s, std::uint8_t v) noexcept
{
    // 128 * n + n / 2 stretches a byte to the full 15-bit range: 255 becomes 32640 + 127 = 32767.
    const std::uint32_t h15 = 128u * h + (h >> 1), s15 = 128u * s + (s >> 1), v15 = 128u * v + (v >> 1);
    std::uint32_t sector = h15 / 5461;
    // The position inside the sector, scaled to at most 6 * 5460 = 32760. It never exceeds 32767,
    // so the unsigned 32767 - r below cannot wrap.
    const std::uint32_t r = 6 * (h15 % 5461);
    // Only hue 255 gets here: 32767 / 5461 is 6 with remainder 1, which wraps round to the start
    // of the first sector.
    if (sector == 6)
        sector = 0;
    // The product of two 15-bit values is below 2^30, so it fits 32 bits, and the shift by 22
    // leaves at most 255.
    const auto p = static_cast<std::uint8_t>(((32767 - s15) * v15) >> 22);
    const auto q = static_cast<std::uint8_t>(((32767 - ((s15 * r) >> 15)) * v15) >> 22);
    const auto t = static_cast<std::uint8_t>(((32767 - ((s15 * (32767 - r)) >> 15)) * v15) >> 22);
    switch (sector) {
    case 0: return {p, t, v};
    case 1: return {p, v, q};
    case 2: return {t, v, p};
    case 3: return {v, q, p};
    case 4: return {v, p, t};
    default: return {q, p, v};
    }
}

namespace rgb_detail {

// Every sample passes through a 16-bit word, so one loop serves all depths. Pixels before first
// are left untouched, which lets a caller start partway through a line.
void mono_line_to_colour(std::uint8_t* dst, int dst_bytes, const std::uint8_t* src, int src_bytes, int first,
                         int width) noexcept
{
    for (int x = first; x < width; ++x) {
        // A byte moves to the high half with zeros below, so 255 becomes 65280 and not 65535 in a
        // 16-bit output. Byte outputs take the high half back and get the original value.
        const std::uint16_t word = src_bytes == 1 ? static_cast<std::uint16_t>(src[x] << 8) : word_at(src + 2 * std::size_t(x));
        std::uint8_t* p = dst + std::size_t(x) * dst_bytes;
        if (dst_bytes == 8) {
            put_word(p, word);
            put_word(p + 2, word);
            put_word(p + 4, word);
            put_word(p + 6, 65535);
            continue;
        }
        const auto v = static_cast<std::uint8_t>(word >> 8);
        p[0] = p[1] = p[2] = v;
        if (dst_bytes == 4)
            p[3] = 255;
    }
}

void rgb6_line_to_bgr(std::uint8_t* dst, int dst_bytes, const std::uint8_t* src, int first, int width) noexcept
{
    for (int x = first; x < width; ++x) {
        const std::uint8_t* s = src + std::size_t(x) * 8;
        std::uint8_t* d = dst + std::size_t(x) * dst_bytes;
        // Words are stored low byte first, so the odd offsets hold the high bytes. The low bytes
        // are dropped without rounding: 0x12FF gives 0x12. The fourth source word is not read.
        d[0] = s[1];
        d[1] = s[3];
        d[2] = s[5];
        if (dst_bytes == 4)
            d[3] = 255; // every kernel that writes alpha writes it opaque
    }
}

} // namespace rgb_detail

// The byte counts are literals at each use. They set the pixel steps and select the branches in
// mono_line_to_colour, so they must match the formats the kernel is listed under.
#define BRUMO_MONO_KERNEL(name, dst_bytes, src_bytes)                                                         \
    void name(img::img_descriptor dst, img::img_descriptor src)                                               \
    {                                                                                                        \
        for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {                                  \
            rgb_detail::mono_line_to_colour(d, dst_bytes, s, src_bytes, 0, dst.width);                         \
        });                                                                                                  \
    }
// The numbers are bytes per destination pixel, then per source pixel. RGB6 takes 8 because it
// stores four 16-bit words.
BRUMO_MONO_KERNEL(c_y800_to_bgr3, 3, 1)
BRUMO_MONO_KERNEL(c_y800_to_bgr4, 4, 1)
BRUMO_MONO_KERNEL(c_y800_to_rgb6, 8, 1)
BRUMO_MONO_KERNEL(c_y16_to_bgr3, 3, 2)
BRUMO_MONO_KERNEL(c_y16_to_bgr4, 4, 2)
BRUMO_MONO_KERNEL(c_y16_to_rgb6, 8, 2)
#undef BRUMO_MONO_KERNEL

void c_rgb6_to_bgr3(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { rgb_detail::rgb6_line_to_bgr(d, 3, s, 0, dst.width); });
}

void c_rgb6_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { rgb_detail::rgb6_line_to_bgr(d, 4, s, 0, dst.width); });
}

void c_bgr3_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { bgr_line_to_y800<3>(d, s, dst.width); });
}

void c_bgr4_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { bgr_line_to_y800<4>(d, s, dst.width); });
}

void c_rgb6_to_y800(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) {
        for (int x = 0; x < dst.width; ++x) {
            const std::uint8_t* p = s + std::size_t(x) * 8;
            const float b = word_at(p), g = word_at(p + 2), r = word_at(p + 4);
            // 0.00390625 is 1/256 and brings 16-bit sums to byte scale. A grey of 0x80FF gives
            // 128.996 + 0.5 and is stored as 129, whereas rgb6_line_to_bgr would cut it to 128.
            // Full white reaches about 256.5, which luma_byte limits to 255.
            d[x] = luma_byte(((0.299f * r + 0.587f * g) + 0.114f * b) * 0.00390625f + 0.5f);
        }
    });
}

void c_hsv4_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { hsv_line_to_bgr4<4>(d, s, dst.width); });
}

void c_hsv3_to_bgr4(img::img_descriptor dst, img::img_descriptor src)
{
    for_each_line(dst, src, [&](std::uint8_t* d, const std::uint8_t* s) { hsv_line_to_bgr4<3>(d, s, dst.width); });
}

conversion_kernel_list c_rgb6_to_bgr_kernels()
{
    // Each entry names the destination format before the source, in the order of the kernel's own
    // parameters. Static storage keeps the array alive for the returned list.
    static constexpr conversion_kernel_desc entries[] = {
        {BGR3, RGB6, c_rgb6_to_bgr3, 1, 1, 1, 1}, {BGR4, RGB6, c_rgb6_to_bgr4, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list c_y800_to_rgb_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR3, Y800, c_y800_to_bgr3, 1, 1, 1, 1}, {BGR4, Y800, c_y800_to_bgr4, 1, 1, 1, 1}, {RGB6, Y800, c_y800_to_rgb6, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list c_y16_to_rgb_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR3, Y16, c_y16_to_bgr3, 1, 1, 1, 1}, {BGR4, Y16, c_y16_to_bgr4, 1, 1, 1, 1}, {RGB6, Y16, c_y16_to_rgb6, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list c_hsv_to_bgr4_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, HSV4, c_hsv4_to_bgr4, 1, 1, 1, 1}, {BGR4, HSV3, c_hsv3_to_bgr4, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list c_rgb_to_y800_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {Y800, BGR3, c_bgr3_to_y800, 1, 1, 1, 1}, {Y800, BGR4, c_bgr4_to_y800, 1, 1, 1, 1}, {Y800, RGB6, c_rgb6_to_y800, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_rgb6_to_bgr_kernels()
{
    // The format pairs match the plain C list, but the numbers belong to these kernels: 16 for the
    // 3-byte output and 4 for the 4-byte one, where the C entries have 1.
    static constexpr conversion_kernel_desc entries[] = {
        {BGR3, RGB6, sse41_rgb6_to_bgr3, 16, 1, 1, 1}, {BGR4, RGB6, sse41_rgb6_to_bgr4, 4, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_y800_to_rgb_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR3, Y800, sse41_y800_to_bgr3, 1, 1, 1, 1}, {BGR4, Y800, sse41_y800_to_bgr4, 1, 1, 1, 1}, {RGB6, Y800, sse41_y800_to_rgb6, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_y16_to_rgb_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR3, Y16, sse41_y16_to_bgr3, 1, 1, 1, 1}, {BGR4, Y16, sse41_y16_to_bgr4, 1, 1, 1, 1}, {RGB6, Y16, sse41_y16_to_rgb6, 1, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_rgb_to_y800_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {Y800, BGR3, sse41_bgr3_to_y800, 8, 1, 1, 1}, {Y800, BGR4, sse41_bgr4_to_y800, 8, 1, 1, 1}, {Y800, RGB6, sse41_rgb6_to_y800, 8, 1, 1, 1}};
    return list_of(entries);
}

conversion_kernel_list sse41_hsv_to_bgr4_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BGR4, HSV4, sse41_hsv4_to_bgr4, 1, 1, 1, 1}, {BGR4, HSV3, sse41_hsv3_to_bgr4, 1, 1, 1, 1}};
    return list_of(entries);
}

} // namespace img_filter

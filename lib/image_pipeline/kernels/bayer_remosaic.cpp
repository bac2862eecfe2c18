/*
 * Turns interleaved colour images into Bayer frames by keeping one channel per pixel, and
 * publishes the portable, SSE4.1 and AVX2 kernels as constant lists. A portable kernel walks the
 * destination's lines, asks bayer_channel for the two channels that alternate on that line, and
 * copies or packs the chosen samples. The FourCC pair is settled when a list entry is chosen, so
 * the entry's template arguments alone decide order, pixel size and packing. No state is shared
 * between calls.
 */
#include "image_pipeline/kernels/bayer_remosaic.h"

#include <cstring>

#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;
using portable::word_at;

using namespace img::fcc;

} // namespace

// Looks the channel up by order, line parity and column parity. GRBG on an odd line and even
// column reads table[2][1][0], which is blue, 0.
int bayer_channel(bayer_order order, bool odd_line, bool odd_column) noexcept
{
    // These numbers double as sample positions inside a source pixel, so they must follow its
    // blue, green, red storage order.
    constexpr int b = 0, g = 1, r = 2;
    static constexpr int table[4][2][2] = {
        {{b, g}, {g, r}}, // BGGR
        {{g, b}, {r, g}}, // GBRG
        {{g, r}, {b, g}}, // GRBG
        {{r, g}, {g, b}}, // RGGB
    };
    // The order's enum value is the row index, so the rows must stay in the sequence of
    // bayer_order.
    return table[static_cast<int>(order)][odd_line][odd_column];
}

namespace remosaic_detail {

// Parity comes from the absolute column, not from the distance to `first`, so a vector kernel can
// hand over the rest of a line at any column. With first equal to or above width nothing is
// written.
void bgr_line_to_bayer8(std::uint8_t* dst, const std::uint8_t* src, int first, int width, int src_bytes,
                        int channel_even, int channel_odd) noexcept
{
    // With 3 source bytes, column 5 and channel_odd 2, the byte read is 5 * 3 + 2 = 17.
    for (int x = first; x < width; ++x)
        dst[x] = src[std::size_t(x) * src_bytes + ((x & 1) ? channel_odd : channel_even)];
}

// Collects one group of samples at a time and lets pack_group write its bytes. Pixels past the
// last whole group are not written: width 10 with 4 sites per group gives 2 groups and leaves
// columns 8 and 9 out.
void bgra64_line_to_packed(packed_layout layout, std::uint8_t* dst, const std::uint8_t* src, int first_group,
                           int width, int channel_even, int channel_odd) noexcept
{
    const int sites = sites_per_group(layout);
    const int bytes = bytes_per_group(layout);
    // Keeps the most significant bits of each 16-bit sample; 10-bit layouts shift by 6, so 65535
    // becomes 1023.
    const int shift = 16 - value_bits(layout);
    for (int g = first_group; g < width / sites; ++g) {
        // Only the first `sites` entries are filled, so a layout with more than four sites per
        // group would need a larger array.
        std::uint16_t values[4];
        for (int i = 0; i < sites; ++i) {
            // The column within the whole line decides the parity, which stays right even if a
            // group were to hold an odd number of sites.
            const int x = g * sites + i;
            // A source pixel is 8 bytes, four 16-bit words. Column 3 with channel 2 is read at
            // byte 3 * 8 + 2 * 2 = 28.
            values[i] = static_cast<std::uint16_t>(
                word_at(src + std::size_t(x) * 8 + 2 * ((x & 1) ? channel_odd : channel_even)) >> shift);
        }
        pack_group(layout, values, dst + std::size_t(g) * bytes);
    }
}

} // namespace remosaic_detail

// The loops are bounded by the destination's size alone, so the source must have at least as many
// lines and columns.
template <bayer_order Order, int SrcBytes>
void c_bgr_to_bayer8(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y) {
        // Parity counts from the view's own first line, so a stripe or sub-image must begin on an
        // even line of the frame to keep the colour pattern in phase.
        const bool odd = (y & 1) != 0;
        remosaic_detail::bgr_line_to_bayer8(line_of(dst.planes[0], y), line_of(src.planes[0], y), 0, dst.width,
                                            SrcBytes, bayer_channel(Order, odd, false), bayer_channel(Order, odd, true));
    }
}

// The shifted value sits in the low bits of its word, with zeros above. With Shift 4, 0xABCD
// becomes 0x0ABC.
template <bayer_order Order, int Shift>
void c_bgra64_to_bayer16(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y) {
        const bool odd = (y & 1) != 0;
        // Both channels are looked up once per line; the inner loop then picks one by column
        // parity.
        const int channel[2] = {bayer_channel(Order, odd, false), bayer_channel(Order, odd, true)};
        std::uint8_t* d = line_of(dst.planes[0], y);
        const std::uint8_t* s = line_of(src.planes[0], y);
        for (int x = 0; x < dst.width; ++x) {
            const std::uint16_t v = static_cast<std::uint16_t>(word_at(s + std::size_t(x) * 8 + 2 * channel[x & 1]) >> Shift);
            // Writing byte by byte, low byte first, fixes the stored order whatever the host's and
            // needs no aligned destination.
            d[2 * x] = static_cast<std::uint8_t>(v);
            d[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
}

// Lines are packed independently from group 0, so no group ever spans two lines.
template <bayer_order Order, packed_layout Layout>
void c_bgra64_to_bayer_packed(img::img_descriptor dst, img::img_descriptor src)
{
    for (int y = 0; y < dst.height; ++y) {
        const bool odd = (y & 1) != 0;
        remosaic_detail::bgra64_line_to_packed(Layout, line_of(dst.planes[0], y), line_of(src.planes[0], y), 0,
                                               dst.width, bayer_channel(Order, odd, false),
                                               bayer_channel(Order, odd, true));
    }
}

namespace {

// The trailing underscore keeps these apart from the FourCCs GBRG, GRBG and RGGB; an order
// constant of the same name would hide the FourCC in the lists below.
constexpr bayer_order BGGR = bayer_order::bggr, GBRG_ = bayer_order::gbrg, GRBG_ = bayer_order::grbg,
                      RGGB_ = bayer_order::rggb;
// Only letter case separates L10p from L10P and L12p from L12P, and a mix-up still compiles but
// packs the bits differently.
constexpr packed_layout L10p = packed_layout::mono10p, L10P = packed_layout::raw10, L12p = packed_layout::mono12p,
                        L12P = packed_layout::mono12packed, L12D = packed_layout::raw12;

} // namespace

// Each entry names destination, source, then kernel. The order argument must agree with the
// destination FourCC, since the kernel cannot notice a mismatch and would write the wrong colours.
// The table is static, so it outlives the call.
conversion_kernel_list c_bgr3_to_bayer8_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BA81, BGR3, c_bgr_to_bayer8<BGGR, 3>, 1, 1, 1, 1},
        {GBRG, BGR3, c_bgr_to_bayer8<GBRG_, 3>, 1, 1, 1, 1},
        {RGGB, BGR3, c_bgr_to_bayer8<RGGB_, 3>, 1, 1, 1, 1},
        {GRBG, BGR3, c_bgr_to_bayer8<GRBG_, 3>, 1, 1, 1, 1},
    };
    return list_of(entries);
}

// SrcBytes 4 only widens the step between pixels; channels stop at 2, so the fourth byte is never
// read.
conversion_kernel_list c_bgr4_to_bayer8_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BA81, BGR4, c_bgr_to_bayer8<BGGR, 4>, 1, 1, 1, 1},
        {GBRG, BGR4, c_bgr_to_bayer8<GBRG_, 4>, 1, 1, 1, 1},
        {RGGB, BGR4, c_bgr_to_bayer8<RGGB_, 4>, 1, 1, 1, 1},
        {GRBG, BGR4, c_bgr_to_bayer8<GRBG_, 4>, 1, 1, 1, 1},
    };
    return list_of(entries);
}

// Shift 0 stores the samples at full depth, and the fourth word of each source pixel is ignored.
conversion_kernel_list c_rgb6_to_bayer16_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BG16, RGB6, c_bgra64_to_bayer16<BGGR, 0>, 1, 1, 1, 1},
        {GB16, RGB6, c_bgra64_to_bayer16<GBRG_, 0>, 1, 1, 1, 1},
        {BA16, RGB6, c_bgra64_to_bayer16<GRBG_, 0>, 1, 1, 1, 1},
        {RG16, RGB6, c_bgra64_to_bayer16<RGGB_, 0>, 1, 1, 1, 1},
    };
    return list_of(entries);
}

// Shift 6 truncates without rounding: 65535 gives 1023 and 63 gives 0.
conversion_kernel_list c_rgb6_to_bayer10_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BG10, RGB6, c_bgra64_to_bayer16<BGGR, 6>, 1, 1, 1, 1},
        {GB10, RGB6, c_bgra64_to_bayer16<GBRG_, 6>, 1, 1, 1, 1},
        {BA10, RGB6, c_bgra64_to_bayer16<GRBG_, 6>, 1, 1, 1, 1},
        {RG10, RGB6, c_bgra64_to_bayer16<RGGB_, 6>, 1, 1, 1, 1},
    };
    return list_of(entries);
}

// Same kernel with Shift 4, so 65535 gives 4095 and samples below 16 become 0.
conversion_kernel_list c_rgb6_to_bayer12_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BG12, RGB6, c_bgra64_to_bayer16<BGGR, 4>, 1, 1, 1, 1},
        {GB12, RGB6, c_bgra64_to_bayer16<GBRG_, 4>, 1, 1, 1, 1},
        {BA12, RGB6, c_bgra64_to_bayer16<GRBG_, 4>, 1, 1, 1, 1},
        {RG12, RGB6, c_bgra64_to_bayer16<RGGB_, 4>, 1, 1, 1, 1},
    };
    return list_of(entries);
}

// The last letter of the FourCC tells the two layouts apart: a small p pairs with L10p, a capital
// P with L10P.
conversion_kernel_list c_rgb6_to_bayer10_packed_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {GRAp, RGB6, c_bgra64_to_bayer_packed<GRBG_, L10p>, 1, 4, 1, 4},
        {RGAp, RGB6, c_bgra64_to_bayer_packed<RGGB_, L10p>, 1, 4, 1, 4},
        {GBAp, RGB6, c_bgra64_to_bayer_packed<GBRG_, L10p>, 1, 4, 1, 4},
        {BGAp, RGB6, c_bgra64_to_bayer_packed<BGGR, L10p>, 1, 4, 1, 4},
        {GRAP, RGB6, c_bgra64_to_bayer_packed<GRBG_, L10P>, 1, 4, 1, 4},
        {RGAP, RGB6, c_bgra64_to_bayer_packed<RGGB_, L10P>, 1, 4, 1, 4},
        {GBAP, RGB6, c_bgra64_to_bayer_packed<GBRG_, L10P>, 1, 4, 1, 4},
        {BGAP, RGB6, c_bgra64_to_bayer_packed<BGGR, L10P>, 1, 4, 1, 4},
    };
    return list_of(entries);
}

// Here the third letter matters too: CP pairs with L12P, Cp with L12p and DP with L12D.
conversion_kernel_list c_rgb6_to_bayer12_packed_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {GRCP, RGB6, c_bgra64_to_bayer_packed<GRBG_, L12P>, 1, 2, 1, 2},
        {RGCP, RGB6, c_bgra64_to_bayer_packed<RGGB_, L12P>, 1, 2, 1, 2},
        {GBCP, RGB6, c_bgra64_to_bayer_packed<GBRG_, L12P>, 1, 2, 1, 2},
        {BGCP, RGB6, c_bgra64_to_bayer_packed<BGGR, L12P>, 1, 2, 1, 2},
        {GRDP, RGB6, c_bgra64_to_bayer_packed<GRBG_, L12D>, 1, 2, 1, 2},
        {RGDP, RGB6, c_bgra64_to_bayer_packed<RGGB_, L12D>, 1, 2, 1, 2},
        {GBDP, RGB6, c_bgra64_to_bayer_packed<GBRG_, L12D>, 1, 2, 1, 2},
        {BGDP, RGB6, c_bgra64_to_bayer_packed<BGGR, L12D>, 1, 2, 1, 2},
        {GRCp, RGB6, c_bgra64_to_bayer_packed<GRBG_, L12p>, 1, 2, 1, 2},
        {RGCp, RGB6, c_bgra64_to_bayer_packed<RGGB_, L12p>, 1, 2, 1, 2},
        {GBCp, RGB6, c_bgra64_to_bayer_packed<GBRG_, L12p>, 1, 2, 1, 2},
        {BGCp, RGB6, c_bgra64_to_bayer_packed<BGGR, L12p>, 1, 2, 1, 2},
    };
    return list_of(entries);
}

// Covers the same twelve pairs as the portable 12-bit list. The 16 and 2 in the entries agree with
// the kernel's demand for even widths of at least 16.
conversion_kernel_list sse41_rgb6_to_bayer12_packed_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {GRCP, RGB6, sse41_bgra64_to_bayer_packed<GRBG_, L12P>, 16, 1, 2, 1},
        {RGCP, RGB6, sse41_bgra64_to_bayer_packed<RGGB_, L12P>, 16, 1, 2, 1},
        {GBCP, RGB6, sse41_bgra64_to_bayer_packed<GBRG_, L12P>, 16, 1, 2, 1},
        {BGCP, RGB6, sse41_bgra64_to_bayer_packed<BGGR, L12P>, 16, 1, 2, 1},
        {GRDP, RGB6, sse41_bgra64_to_bayer_packed<GRBG_, L12D>, 16, 1, 2, 1},
        {RGDP, RGB6, sse41_bgra64_to_bayer_packed<RGGB_, L12D>, 16, 1, 2, 1},
        {GBDP, RGB6, sse41_bgra64_to_bayer_packed<GBRG_, L12D>, 16, 1, 2, 1},
        {BGDP, RGB6, sse41_bgra64_to_bayer_packed<BGGR, L12D>, 16, 1, 2, 1},
        {GRCp, RGB6, sse41_bgra64_to_bayer_packed<GRBG_, L12p>, 16, 1, 2, 1},
        {RGCp, RGB6, sse41_bgra64_to_bayer_packed<RGGB_, L12p>, 16, 1, 2, 1},
        {GBCp, RGB6, sse41_bgra64_to_bayer_packed<GBRG_, L12p>, 16, 1, 2, 1},
        {BGCp, RGB6, sse41_bgra64_to_bayer_packed<BGGR, L12p>, 16, 1, 2, 1},
    };
    return list_of(entries);
}

// Building the list runs no SSE4.1 instruction and tests no CPU feature, so whoever selects from
// it must know that the processor supports them.
conversion_kernel_list sse41_bgr4_to_bayer8_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BA81, BGR4, sse41_bgr_to_bayer8<BGGR, 4>, 16, 1, 2, 1},
        {GBRG, BGR4, sse41_bgr_to_bayer8<GBRG_, 4>, 16, 1, 2, 1},
        {GRBG, BGR4, sse41_bgr_to_bayer8<GRBG_, 4>, 16, 1, 2, 1},
        {RGGB, BGR4, sse41_bgr_to_bayer8<RGGB_, 4>, 16, 1, 2, 1},
    };
    return list_of(entries);
}

conversion_kernel_list sse41_bgr3_to_bayer8_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BA81, BGR3, sse41_bgr_to_bayer8<BGGR, 3>, 16, 1, 2, 1},
        {GBRG, BGR3, sse41_bgr_to_bayer8<GBRG_, 3>, 16, 1, 2, 1},
        {GRBG, BGR3, sse41_bgr_to_bayer8<GRBG_, 3>, 16, 1, 2, 1},
        {RGGB, BGR3, sse41_bgr_to_bayer8<RGGB_, 3>, 16, 1, 2, 1},
    };
    return list_of(entries);
}

// The kernel bodies live in bayer_remosaic_avx2.cpp, built with -mavx2, while this table compiles
// without that flag. A new order or pixel size here needs an explicit instantiation there.
conversion_kernel_list avx2_bgr4_to_bayer8_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BA81, BGR4, avx2_bgr_to_bayer8<BGGR, 4>, 32, 1, 2, 1},
        {GBRG, BGR4, avx2_bgr_to_bayer8<GBRG_, 4>, 32, 1, 2, 1},
        {GRBG, BGR4, avx2_bgr_to_bayer8<GRBG_, 4>, 32, 1, 2, 1},
        {RGGB, BGR4, avx2_bgr_to_bayer8<RGGB_, 4>, 32, 1, 2, 1},
    };
    return list_of(entries);
}

// The 32 matches the kernel's block of 32 pixels, and the 2 its need for even widths: the last
// block is moved back to end at the line's end and must still start on an even column.
conversion_kernel_list avx2_bgr3_to_bayer8_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {BA81, BGR3, avx2_bgr_to_bayer8<BGGR, 3>, 32, 1, 2, 1},
        {GBRG, BGR3, avx2_bgr_to_bayer8<GBRG_, 3>, 32, 1, 2, 1},
        {GRBG, BGR3, avx2_bgr_to_bayer8<GRBG_, 3>, 32, 1, 2, 1},
        {RGGB, BGR3, avx2_bgr_to_bayer8<RGGB_, 3>, 32, 1, 2, 1},
    };
    return list_of(entries);
}

} // namespace img_filter

namespace img_filter {

// Applies the given macro once for each of the four orders.
#define BRUMO_INSTANTIATE_ORDERS(macro)                                                                       \
    macro(bayer_order::bggr) macro(bayer_order::gbrg) macro(bayer_order::grbg) macro(bayer_order::rggb)
// The header only declares these templates, so other sources can link only to the argument sets
// listed here; a new Shift or layout used elsewhere needs its own line.
#define BRUMO_PORTABLE(order)                                                                                 \
    template void c_bgr_to_bayer8<order, 3>(img::img_descriptor, img::img_descriptor);                       \
    template void c_bgr_to_bayer8<order, 4>(img::img_descriptor, img::img_descriptor);                       \
    template void c_bgra64_to_bayer16<order, 0>(img::img_descriptor, img::img_descriptor);                   \
    template void c_bgra64_to_bayer16<order, 4>(img::img_descriptor, img::img_descriptor);                   \
    template void c_bgra64_to_bayer16<order, 6>(img::img_descriptor, img::img_descriptor);                   \
    template void c_bgra64_to_bayer_packed<order, packed_layout::mono10p>(img::img_descriptor, img::img_descriptor); \
    template void c_bgra64_to_bayer_packed<order, packed_layout::raw10>(img::img_descriptor, img::img_descriptor); \
    template void c_bgra64_to_bayer_packed<order, packed_layout::mono12p>(img::img_descriptor, img::img_descriptor); \
    template void c_bgra64_to_bayer_packed<order, packed_layout::mono12packed>(img::img_descriptor, img::img_descriptor); \
    template void c_bgra64_to_bayer_packed<order, packed_layout::raw12>(img::img_descriptor, img::img_descriptor);
// Expands to 40 instantiations, ten for each order.
BRUMO_INSTANTIATE_ORDERS(BRUMO_PORTABLE)
#undef BRUMO_PORTABLE
#undef BRUMO_INSTANTIATE_ORDERS

} // namespace img_filter

/*
 * Holds the constant tables that translate between V4L2 FourCCs and PFNC values, with a linear
 * search for the Bayer codes and compile-time checks of the FourCCs.
 */
#include "v4l2_device/pixel_format_table.h"

#include <algorithm>

#include <linux/videodev2.h>

namespace v4l2drv {

// Bits 16 to 23 of each PFNC value must match the format's pixel size, as pfnc_bits_per_pixel
// reads them: 0x02180015 gives 0x18, or 24 bits.
const std::array<fourcc_pfnc_entry, 11> fourcc_pfnc_table{{
    {V4L2_PIX_FMT_GREY, 0x01080001},    // Mono8
    {V4L2_PIX_FMT_Y16, 0x01100007},     // Mono16
    {V4L2_PIX_FMT_SGBRG8, 0x0108000A},  // BayerGB8
    {V4L2_PIX_FMT_SGRBG8, 0x01080008},  // BayerGR8
    {V4L2_PIX_FMT_SBGGR8, 0x0108000B},  // BayerBG8
    {V4L2_PIX_FMT_SRGGB8, 0x01080009},  // BayerRG8
    {V4L2_PIX_FMT_SGBRG16, 0x01100030}, // BayerGB16
    {V4L2_PIX_FMT_SGRBG16, 0x0110002E}, // BayerGR16
    {V4L2_PIX_FMT_SBGGR16, 0x01100031}, // BayerBG16
    {V4L2_PIX_FMT_SRGGB16, 0x0110002F}, // BayerRG16
    {V4L2_PIX_FMT_BGR24, 0x02180015},   // BGR8
}};

// Must list every Bayer code of the table above; is_bayer_pfnc answers false for one missing here.
const std::array<std::uint32_t, 8> bayer_pfnc_codes{
    0x0108000B, 0x0108000A, 0x01080008, 0x01080009, 0x01100031, 0x01100030, 0x0110002E, 0x0110002F,
};

namespace {
constexpr std::array<std::int64_t, 5> k_binning_candidates{1, 2, 4, 8, 16};
}

std::span<const std::int64_t> binning_candidates() noexcept
{
    // The array has static storage, so the span stays valid for the whole run.
    return k_binning_candidates;
}

bool is_bayer_pfnc(std::uint32_t pfnc) noexcept
{
    return std::find(bayer_pfnc_codes.begin(), bayer_pfnc_codes.end(), pfnc) != bayer_pfnc_codes.end();
}

// A FourCC holds its first character in the lowest byte: GREY is 0x59455247, with 'G' as 0x47. A
// differing kernel header stops the build.
static_assert(V4L2_PIX_FMT_GREY == 0x59455247 && V4L2_PIX_FMT_Y16 == 0x20363159);
static_assert(V4L2_PIX_FMT_SGBRG8 == 0x47524247 && V4L2_PIX_FMT_SGRBG8 == 0x47425247);
static_assert(V4L2_PIX_FMT_SBGGR8 == 0x31384142 && V4L2_PIX_FMT_SRGGB8 == 0x42474752);
static_assert(V4L2_PIX_FMT_SGBRG16 == 0x36314247 && V4L2_PIX_FMT_SGRBG16 == 0x36315247);
static_assert(V4L2_PIX_FMT_SBGGR16 == 0x32525942 && V4L2_PIX_FMT_SRGGB16 == 0x36314752);
static_assert(V4L2_PIX_FMT_BGR24 == 0x33524742);

} // namespace v4l2drv

/*
 * Answers how the pixels of a FourCC are stored, from a single switch, and turns that answer into
 * row sizes. get_fcc_info builds a fresh record for each call through make_info, and planar
 * formats pass that record on to with_planes; no state is kept between calls. The row-size
 * functions take a finished record and split the work by plane count: bytes_per_line computes
 * single-plane rows, plane_bytes_per_line computes rows of multi-plane formats. A FourCC needs a
 * case in the switch before its row sizes mean anything.
 */
#include "image_pipeline/img/fcc_info.h"

#include <initializer_list>

namespace img {
namespace {

// One bit each, so that a case can combine them: YUfp passes f_yuv | f_float, 2 + 4 = 6, and
// make_info tests the bits separately.
enum flag_bits : unsigned {
    f_mono = 1,
    f_yuv = 2,
    f_float = 4,
    f_hsv = 8,
    f_pol = 16,
    f_pwl = 32,
};

// Leaves plane_count at its default of 1, so a format counts as single-plane unless with_planes is
// applied to the result.
fcc_info make_info(std::int32_t bits, unsigned flags, std::int32_t group_w = 1, std::int32_t group_h = 1)
{
    fcc_info info;
    info.bits_per_pixel = bits;
    info.is_mono = (flags & f_mono) != 0;
    info.is_yuv = (flags & f_yuv) != 0;
    info.is_float = (flags & f_float) != 0;
    info.is_hsv = (flags & f_hsv) != 0;
    info.is_polarization = (flags & f_pol) != 0;
    info.is_pwl = (flags & f_pwl) != 0;
    info.group_width = group_w;
    info.group_height = group_h;
    return info;
}

// Takes the record by value and returns the extended copy. The list may hold four planes at most,
// the size of the planes array, and its order becomes the plane index that callers use.
fcc_info with_planes(fcc_info info, std::initializer_list<fcc_plane_info> planes)
{
    info.plane_count = static_cast<std::int32_t>(planes.size());
    int i = 0;
    for (const auto& plane : planes)
        info.planes[i++] = plane;
    return info;
}

} // namespace

fcc_info get_fcc_info(fourcc_t fourcc) noexcept
{
    using namespace fcc;
    switch (fourcc) {
    case BA81: case GBRG: case GRBG: case RGGB:
        return make_info(8, 0);
    case Y800: case RAW1:
        return make_info(8, f_mono);
    case Y10: case Y12: case Y16: case RAW2:
        return make_info(16, f_mono);
    case BA10: case GB10: case BG10: case RG10:
    case BA12: case GB12: case BG12: case RG12:
    case BA16: case GB16: case BG16: case RG16:
        return make_info(16, 0);
    // Four 10-bit pixels fill five whole bytes, hence the group width of 4.
    case Y10P: case Y10p:
        return make_info(10, f_mono, 4);
    case GBAP: case BGAP: case RGAP: case GRAP:
    case GBAp: case BGAp: case RGAp: case GRAp:
        return make_info(10, 0, 4);
    // Two 12-bit pixels share three bytes, hence the group width of 2.
    case Y12P: case Y12p: case Y1DP:
        return make_info(12, f_mono, 2);
    case GBCP: case BGCP: case RGCP: case GRCP:
    case GBCp: case BGCp: case RGCp: case GRCp:
    case GBDP: case BGDP: case RGDP: case GRDP:
        return make_info(12, 0, 2);
    case YUY2: case UYVY:
        return make_info(16, f_yuv, 2);
    case Y411: case Y412:
        return make_info(12, f_yuv, 4);
    case IYU2:
        return make_info(24, f_yuv);
    // The 12 bits are an average over all planes: 8 for luma plus two 8-bit chroma samples shared
    // by 2x2 pixels, 8 + 2 + 2.
    case I420: case YV12:
        return with_planes(make_info(12, f_yuv, 2, 2), {{Y800, 8, 1, 1}, {RAW1, 8, 2, 2}, {RAW1, 8, 2, 2}});
    case NV12:
        return with_planes(make_info(12, f_yuv, 2, 2), {{Y800, 8, 1, 1}, {RAW2, 16, 2, 2}});
    case YU8p:
        return with_planes(make_info(24, f_yuv), {{Y800, 8, 1, 1}, {RAW1, 8, 1, 1}, {RAW1, 8, 1, 1}});
    case YUGp:
        return with_planes(make_info(48, f_yuv), {{Y16, 16, 1, 1}, {RAW2, 16, 1, 1}, {RAW2, 16, 1, 1}});
    case YUfp:
        return with_planes(make_info(96, f_yuv | f_float), {{MONf, 32, 1, 1}, {RAW4, 32, 1, 1}, {RAW4, 32, 1, 1}});
    case BGR3:
        return make_info(24, 0);
    case BGR4:
        return make_info(32, 0);
    case RGB6:
        return make_info(64, 0);
    case HSV3:
        return make_info(24, f_hsv);
    case HSV4:
        return make_info(32, f_hsv);
    case RAW3:
        return make_info(24, f_mono);
    case RAW4:
        return make_info(32, f_mono);
    case MONf: case RAWf:
        return make_info(32, f_mono | f_float);
    case BAf0: case GBf0: case BGf0: case RGf0:
        return make_info(32, f_float);
    case P180: case P280:
        return make_info(8, f_pol, 2, 2);
    case P1CP: case P2CP: case P1Cp: case P2Cp:
        return make_info(12, f_pol, 2, 2);
    case P116: case P216:
        return make_info(16, f_pol, 2, 2);
    case ADI1: case PPM1: case PPB1:
        return make_info(32, f_pol);
    case ADI2: case PPM2: case PPB2: case ADC1:
        return make_info(64, f_pol);
    case ADC2:
        return make_info(128, f_pol);
    // The 8 bits here describe one plane, whereas the planar YUV entries above give the sum over
    // their planes.
    case ADp1:
        return with_planes(make_info(8, f_pol), {{RAW1, 8, 1, 1}, {RAW1, 8, 1, 1}, {RAW1, 8, 1, 1}, {RAW1, 8, 1, 1}});
    case ADp2:
        return with_planes(make_info(16, f_pol), {{RAW2, 16, 1, 1}, {RAW2, 16, 1, 1}, {RAW2, 16, 1, 1}, {RAW2, 16, 1, 1}});
    case PWL1:
        return make_info(12, f_pwl, 2);
    case PWL2: case PWL3:
        return make_info(16, f_pwl);
    // Compressed data has no fixed pixel size. Zero bits give a line length of 0, which copy_image
    // accepts as a reason to copy by buffer size.
    case MJPG:
        return make_info(0, 0);
    default:
        return fcc_info{};
    }
}

std::int32_t bytes_per_line(const fcc_info& info, std::int32_t width) noexcept
{
    // The product is formed in 64 bits so that a large width cannot overflow before the division.
    if (info.plane_count < 2)
        return static_cast<std::int32_t>(std::int64_t{width} * info.bits_per_pixel / 8);
    return plane_bytes_per_line(info, 0, width);
}

std::int32_t plane_bytes_per_line(const fcc_info& info, int plane, std::int32_t width) noexcept
{
    // The two functions call each other, but on opposite sides of the same plane_count test, so
    // the calls end after one hop.
    if (info.plane_count < 2)
        return plane == 0 ? bytes_per_line(info, width) : 0;
    if (plane < 0 || plane >= info.plane_count)
        return 0;
    const fcc_plane_info& p = info.planes[plane];
    // For a width of 640, an I420 chroma plane gives 640 * 8 / 2 / 8 = 320 bytes, and the paired
    // NV12 chroma plane 640 * 16 / 2 / 8 = 640.
    return static_cast<std::int32_t>(std::int64_t{width} * p.bits_per_pixel / p.subsampling_x / 8);
}

} // namespace img

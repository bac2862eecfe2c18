#pragma once
// How the pixels of each known FourCC are laid out.

#include <cstdint>

#include "image_pipeline/img/fourcc.h"

namespace img {

struct fcc_plane_info {
    fourcc_t fourcc = 0; // the format the plane has when handled alone
    std::int32_t bits_per_pixel = 0;
    std::int32_t subsampling_x = 1;
    std::int32_t subsampling_y = 1;
};

struct fcc_info {
    std::int32_t bits_per_pixel = -1; // -1 for a FourCC the table does not list
    bool is_mono = false;
    bool is_yuv = false;
    bool is_float = false;
    bool is_hsv = false;
    bool is_polarization = false;
    bool is_pwl = false;
    std::int32_t group_width = 1;
    std::int32_t group_height = 1;
    std::int32_t plane_count = 1;
    fcc_plane_info planes[4] = {};
};

fcc_info get_fcc_info(fourcc_t fourcc) noexcept;

// Bytes per line of a single-plane format (width * bits / 8), or of plane 0
// of a multi-plane one.
std::int32_t bytes_per_line(const fcc_info& info, std::int32_t width) noexcept;
// Bytes per line of plane `plane` (0..3) of a format.
std::int32_t plane_bytes_per_line(const fcc_info& info, int plane, std::int32_t width) noexcept;

} // namespace img

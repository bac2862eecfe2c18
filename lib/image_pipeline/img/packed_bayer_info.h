#pragma once
// Bayer pattern and packing of the 10- and 12-bit formats.

#include <cstdint>

#include "image_pipeline/img/fourcc.h"

namespace img {

enum class packing_kind : std::uint8_t {
    word10 = 0,      // 10-bit value in a 16-bit word
    mipi_raw10 = 1,  // 4 pixels in 5 bytes: high bytes, then a byte of low bits
    pfnc_10p = 2,    // 4 pixels as one little-endian 40-bit group
    word12 = 3,      // 12-bit value in a 16-bit word
    mipi_raw12 = 4,  // 2 pixels in 3 bytes: high bytes, then a byte of low nibbles
    pfnc_12packed = 5, // 2 pixels in 3 bytes: high byte, low nibbles, high byte
    pfnc_12p = 6,    // 2 pixels as one little-endian 24-bit group
    other = 7,
};

// 0 BGGR, 1 GBRG, 2 GRBG, 3 RGGB.
enum class bayer_pattern : std::uint8_t { bggr = 0, gbrg = 1, grbg = 2, rggb = 3 };

struct packed_bayer_info {
    packing_kind kind = packing_kind::other;
    bool mono = false;
    bayer_pattern pattern = bayer_pattern::rggb; // also for mono and unknown FourCCs
};

packed_bayer_info get_packed_bayer_info(fourcc_t fourcc) noexcept;

} // namespace img

#pragma once
// Copies between image views and rectangles over them. Nothing here
// allocates; the destination comes first.

#include <cstdint>

#include "image_pipeline/img/img_descriptor.h"

namespace img {

// Copies |count| lines of `line_bytes`, each side stepping by its own pitch.
// A negative count walks the destination from its last line upward, which
// flips the image vertically.
void copy_lines(void* dst, std::int32_t dst_pitch, const void* src, std::int32_t src_pitch, std::int32_t count,
                std::int32_t line_bytes) noexcept;

// Copies plane by plane; nothing happens unless FourCC, width and height match.
void copy_image(const img_descriptor& dst, const img_descriptor& src) noexcept;

// Copies the two chroma planes (1 and 2) of "YU8p" or "YUGp" images for the
// destination's height and width.
void copy_yuvp_planes(const img_descriptor& dst, const img_descriptor& src) noexcept;

struct rect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y1 = 0;
};

struct point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const point&) const = default;
};

struct point_pair {
    point first;
    point second;
    bool operator==(const point_pair&) const = default;
};

// A view of the rectangle (two opposite corners, the larger ones exclusive)
// over the same memory; the source itself when the rectangle misses the
// image or the format has several planes.
img_descriptor make_sub_image(const img_descriptor& src, const rect& r) noexcept;

// Maps a region given with an offset and a scale to image pixels; the
// empty result (all zero) means the whole image.
point_pair map_roi_to_image(point a, point b, point offset, point scale, point size) noexcept;

} // namespace img

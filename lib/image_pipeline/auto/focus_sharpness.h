#pragma once
// How sharp a part of a frame is, and which part of the frame the focus
// search judges: a measure of the strongest local brightness steps along
// sparse horizontal and vertical bands.

#include <cstdint>

#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/img/img_descriptor.h"

namespace auto_alg {

// Whether the sharpness can be read from frames of this FourCC (single-plane
// integer formats of 8 or 16 bits per pixel).
bool has_focus_sharpness(img::fourcc_t fourcc) noexcept;

// Sharpness of the rectangle (larger corners exclusive) of the frame; 0 for
// a rectangle outside the frame or a format without sharpness.
std::int64_t focus_sharpness(const img::img_descriptor& image, const img::rect& region) noexcept;

// The region the focus search judges: the user's focus region when it is
// at least 64 x 64 inside the frame (empty = none), else the 128 x 128 block
// that scores best by its own and its neighbours' sharpness and its nearness
// to the frame centre. Empty when the frame holds no such block.
img::rect choose_focus_region(const img::img_descriptor& image, const img::point_pair& focus_region) noexcept;

} // namespace auto_alg

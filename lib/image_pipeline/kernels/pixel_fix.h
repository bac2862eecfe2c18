#pragma once
// In-place mono kernels held directly in slots q518_pixelfix and
// smooth_2x2_y8: a per-position gain fix for sensors whose 2x4 cells show
// different gains, from the frame's own statistics, and a 2x2 box smoothing.
// Both run once on the whole image on the calling thread.

#include <cstddef>
#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

struct q518_bin {
    std::uint64_t sums[8]; // position sums, later the position means
    std::uint32_t count;   // blocks
    std::uint8_t usable;
};

// Scratch of one pixel-fix call, provided by the caller; the block map of
// (w / 4 + 1) * (h / 8 + 1) levels follows it directly.
struct q518_pixelfix_state {
    q518_bin bins[8];
    float gains[256][8]; // per block level, one gain per position
    std::int32_t blocks_per_row;
    std::int32_t* map;
};

static_assert(sizeof(q518_pixelfix_state) == 8784);

// Bytes of state for an image of this size.
std::uint64_t q518_pixelfix_state_size(img::img_type image) noexcept;

void q518_pixelfix_reset(q518_pixelfix_state& state, img::img_type image) noexcept;
void q518_pixelfix_collect_8bit(q518_pixelfix_state& state, img::img_descriptor image) noexcept;
void q518_pixelfix_collect_16bit(q518_pixelfix_state& state, img::img_descriptor image) noexcept;
void q518_pixelfix_build_gains(q518_pixelfix_state& state) noexcept;

// The state is params.scratch; an image is left unchanged when
// params.scratch_bytes is below q518_pixelfix_state_size for it, when the
// scratch is misaligned, or when its size or FourCC does not fit.
void c_q518_pixelfix(const img::img_descriptor& image, const inplace_params& params);
void sse41_q518_pixelfix(const img::img_descriptor& image, const inplace_params& params);

void c_smooth_2x2_y8(const img::img_descriptor& image, const inplace_params& params);
void sse41_smooth_2x2_y8(const img::img_descriptor& image, const inplace_params& params);

namespace pixel_fix_detail {
// The checked state of a call, or null when the image must stay unchanged.
q518_pixelfix_state* prepare(const img::img_descriptor& image, const inplace_params& params) noexcept;
// Rows [first_row, end) of the portable smoothing, columns [first_col, w - 1).
void smooth_rows(const img::img_descriptor& image, int first_col) noexcept;
} // namespace pixel_fix_detail

} // namespace img_filter

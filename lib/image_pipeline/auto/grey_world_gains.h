#pragma once
// White-balance gains of a mono frame that is really a Bayer frame read as
// mono: every Bayer position is lifted to the brightest position's mean.

#include "image_pipeline/auto/sample_buffer.h"
#include "image_pipeline/img/img_descriptor.h"

namespace auto_alg {

struct grey_world_gains {
    bool valid = false;
    float gains[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // red, first green, blue, second green
};

// For a Y800 (read as RGGB) or Y16 (read as RG16) frame, sampled into
// `samples`; invalid with unit gains when a position averages 0 or the
// frame gives no samples.
grey_world_gains calc_bayer_grey_world_gains(const img::img_descriptor& image, sample_buffer& samples) noexcept;

} // namespace auto_alg

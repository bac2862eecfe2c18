#pragma once
// The per-stream memory the steps keep from frame to frame, allocated by a
// transform state on first use: the tone-mapping state (first, because the
// tone-mapping kernels read the context pointer as one), the mono
// white-balance fix's samples, the gamma tables and the PWL tables.

#include <cstdint>

#include "image_pipeline/kernels/gamma_tables.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/kernels/tone_mapping.h"

namespace img_pipe {

using lut_context = img_filter::gamma_lut_block;

// Mean of each Bayer position (order of the white-balance gains) of the
// last frame the mono white-balance fix measured.
struct empia_samples {
    float means[4] = {};
};

struct work_context {
    img_filter::tonemapping_state tonemapping;
    empia_samples samples;
    float lut_gamma = -1.0f; // the gamma the tables hold; -1 builds on first use
    lut_context luts = {};
    img_filter::pwl_lut pwl;
};

static_assert(offsetof(work_context, tonemapping) == 0);

} // namespace img_pipe

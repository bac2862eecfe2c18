#pragma once
// The conversion gain of PWL frames to 8 bits, regulated so that the
// converted frame's mean luma meets the reference.

#include "image_pipeline/auto/sample_buffer.h"

namespace auto_alg {

struct pwl_gain_outcome {
    float gain_db = 0;
    bool changed = false;
};

// From the float samples under the gain in effect; 0..120 dB.
pwl_gain_outcome pwl_gain_step(const sample_buffer& samples, float gain_db, float reference) noexcept;

} // namespace auto_alg

#pragma once
// Grey-world white balance on the samples: what gains make the grey parts
// of the frame grey.

#include "image_pipeline/auto/sample_buffer.h"

namespace auto_alg {

struct wb_gains {
    float r = 1.0f;
    float g = 1.0f;
    float b = 1.0f;
    bool operator==(const wb_gains&) const = default;
};

struct wb_outcome {
    wb_gains gains;
    bool converged = false;
};

// Camera-applied gains: the samples already carry `current`; one step of
// at most a quarter of each channel's distance.
wb_outcome grey_world_step(const sample_buffer& samples, wb_gains current) noexcept;

// Software-applied gains: the samples are raw; up to 20 unit steps tried on them.
wb_outcome grey_world_search(const sample_buffer& samples, wb_gains current) noexcept;

// Float samples: gains between 1 and 4 in steps of 0.001, up to 40 per pass.
wb_outcome float_white_balance_search(const sample_buffer& samples, wb_gains current) noexcept;

} // namespace auto_alg

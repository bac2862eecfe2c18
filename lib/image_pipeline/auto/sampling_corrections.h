#pragma once
// Corrections applied to the samples before the auto functions judge them,
// so that they see the colours the pipeline will deliver: the software
// colour matrix and software-applied white-balance gains.

#include "image_pipeline/auto/sample_buffer.h"

namespace auto_alg {

// Row-major 3 x 3 matrix; nothing happens unless enabled.
void apply_software_clrmtx_to_sampling_data(sample_buffer& samples, const float (&matrix)[9], bool enabled) noexcept;

// Nothing happens when all three gains are 1.
void apply_software_wb_to_sampling_data(sample_buffer& samples, float red, float green, float blue) noexcept;

} // namespace auto_alg

#pragma once
// The per-frame tone-mapping factors: a key measurement of the frame on a
// sparse grid gives the curve exponent and the mean, smoothed over frames;
// a range measurement of the mapped values gives the final stretch.

#include "image_pipeline/kernels/tone_mapping.h"

namespace img_filter {

// Measures the frame, smooths key and range over frames, rebuilds the curve
// and gives the factors to apply; all zero when the frame is not to be tone
// mapped (unknown format, too small, flat). Reads plane 0 only.
tonemapping_factors& calc_tonemapping_factors(tonemapping_factors& out, const img::img_descriptor& image,
                                              tonemapping_state& state, float intensity,
                                              float global_brightness) noexcept;

// ln(i / 65535 + 2.3e-5) for i = 0..65535; built once per process, also when
// first asked for from several threads at once.
const float* tonemapping_log_table() noexcept;

} // namespace img_filter

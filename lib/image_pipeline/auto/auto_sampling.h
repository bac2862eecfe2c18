#pragma once
// Reading the auto functions' sample grid out of a frame in the camera's raw
// format, and the brightness of mono frames, which are measured pixel by
// pixel instead.

#include "image_pipeline/auto/sample_buffer.h"
#include "image_pipeline/img/img_descriptor.h"

namespace auto_alg {

// Grid steps of a frame: W / 41 columns and H / 31 rows, at least 1.
struct sample_grid {
    std::int32_t step_x = 1;
    std::int32_t step_y = 1;
};
sample_grid grid_of(std::int32_t width, std::int32_t height) noexcept;

// Whether auto_sample_by_img takes samples of this FourCC.
bool is_sampleable(img::fourcc_t fourcc) noexcept;
// Float Bayer and PWL frames give float samples.
bool gives_float_samples(img::fourcc_t fourcc) noexcept;

// Clears the buffer and fills it with the frame's grid in row order until
// it is full; false when no sample was taken.
bool auto_sample_by_img(const img::img_descriptor& image, sample_buffer& samples) noexcept;

struct mono_brightness {
    float mean = -1.0f;    // 0..1
    float clipped = -1.0f; // share of pixels above 239
};

// (-1, -1) for a frame that is not mono or is too small to measure.
mono_brightness measure_mono_brightness(const img::img_descriptor& image) noexcept;

} // namespace auto_alg

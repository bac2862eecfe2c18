#pragma once
// The software transform settings of one stream as the pipeline reads them,
// and the record through which one in-place call reports the tone-mapping
// values it computed. Plain records: the pipeline keeps no pointer to either
// after a call returns.

#include <cstdint>

#include "image_pipeline/kernels/pwl_float.h"

namespace img_pipe {

struct pipe_params {
    std::int32_t feature_mask = 0;    // 0: the features detected on this processor
    std::int32_t max_concurrency = 0; // 0: the work-pool reference's default
    std::uint8_t allow_raw_copy = 1;  // source-to-destination entry only
    std::uint8_t use_matrix_demosaic = 0;
    std::uint8_t color_matrix_enable = 0;
    float color_matrix[9] = {1.40625f,   -0.203125f, -0.203125f, //
                             -0.203125f, 1.40625f,   -0.203125f, //
                             -0.203125f, -0.203125f, 1.40625f};
    std::uint8_t white_balance_enable = 0;
    float white_balance_gains[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float saturation = 1.0f;
    float hue = 0;             // half turns
    std::int32_t brightness = 0; // 1/256 steps
    std::int32_t contrast = 0;   // 1/256 steps
    std::int32_t sharpness = 0;
    std::int32_t denoise = 0;
    float gamma = 1.0f;
    std::uint8_t tonemapping_enable = 0;
    std::uint8_t tonemapping_fixed_factors = 0;
    float tonemapping_intensity = 1.0f;
    float tonemapping_global_brightness = 0;
    float tonemapping_factors[4] = {};
    std::uint8_t smooth_2x2 = 0;
    std::uint8_t empia_fix = 0;
    std::uint8_t q518_pixelfix = 0;
    std::int32_t polarization_mode = 0;
    float pwl_gain_db = 0;
    std::uint8_t bayer_green_smooth = 0;

    // Whether the mono chain has anything to do on a frame.
    bool has_mono_adjustments() const noexcept;
};

struct transform_result {
    std::uint8_t tonemapping_enable = 0;
    std::uint8_t tonemapping_fixed_factors = 0;
    float tonemapping_intensity = 0;
    float tonemapping_global_brightness = 0;
    float tonemapping_factors[4] = {};
    std::uint8_t valid = 0; // set when this call computed the factors
};

// The predicates the steps branch on. Float comparisons are ordered, so a
// NaN never counts as a change.
bool colour_adjustment_requested(const pipe_params& params) noexcept;
bool filtering_requested(const pipe_params& params) noexcept;
bool gamma_requested(const pipe_params& params) noexcept;

// Brightness and contrast as the mono and planar YUV operations take them.
float plane_brightness(const pipe_params& params) noexcept;
float plane_contrast(const pipe_params& params) noexcept;
// Saturation and hue as the planar YUV operation takes them.
float plane_saturation(const pipe_params& params) noexcept;
float plane_hue(const pipe_params& params) noexcept;

// The white-balance flag with every gain clamped to [0, 4] (a NaN gain acts
// as 0).
img_filter::pwl_white_balance clamped_white_balance(const pipe_params& params) noexcept;

} // namespace img_pipe

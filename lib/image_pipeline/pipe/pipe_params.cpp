/*
 * Turns one stream's settings into what the pipeline steps use: yes/no answers on whether a stage
 * has work, and numbers held within fixed limits. Nothing here stores state or changes the record,
 * so calls may come in any order. Float settings count as changed only by ordered comparison with
 * their neutral value.
 */
#include "image_pipeline/pipe/pipe_params.h"

#include <algorithm>

namespace img_pipe {
namespace {

// Both comparisons are false for NaN, so NaN reads as unchanged; a plain != would report it as a
// change.
bool differs(float value, float neutral) noexcept
{
    return value < neutral || value > neutral;
}

// NaN goes to the lower bound: a gain or factor that is not a number must
// not reach the kernels.
float clamp_ordered(float value, float low, float high) noexcept
{
    if (value > high)
        return high;
    if (value >= low)
        return value;
    return low;
}

} // namespace

bool pipe_params::has_mono_adjustments() const noexcept
{
    return smooth_2x2 != 0 || empia_fix != 0 || q518_pixelfix != 0 || tonemapping_enable != 0 || brightness != 0
        || differs(gamma, 1.0f) || contrast != 0;
}

bool colour_adjustment_requested(const pipe_params& params) noexcept
{
    return differs(params.saturation, 1.0f) || params.contrast != 0 || differs(params.hue, 0.0f) || params.brightness != 0;
}

bool filtering_requested(const pipe_params& params) noexcept
{
    return params.sharpness != 0 || params.denoise != 0;
}

bool gamma_requested(const pipe_params& params) noexcept
{
    return differs(params.gamma, 1.0f);
}

float plane_brightness(const pipe_params& params) noexcept
{
    // Negative brightness becomes 0; 128 gives 0.5, and the cap at 255 keeps the result below 1.
    if (params.brightness < 0)
        return 0.0f;
    return static_cast<float>(std::min(params.brightness, 255)) / 256.0f;
}

float plane_contrast(const pipe_params& params) noexcept
{
    // -64 / 256 is exactly -0.25, so the lower limit joins the scaled range without a jump.
    if (params.contrast < -64)
        return -0.25f;
    return static_cast<float>(std::min(params.contrast, 255)) / 256.0f;
}

// A saturation or hue that is not a number leaves the colours alone.
float plane_saturation(const pipe_params& params) noexcept
{
    // Only NaN differs from itself. It is caught before the clamp, which would turn it into 0
    // instead of the neutral 1.
    return params.saturation == params.saturation ? clamp_ordered(params.saturation, 0.0f, 4.0f) : 1.0f;
}

float plane_hue(const pipe_params& params) noexcept
{
    return params.hue == params.hue ? clamp_ordered(params.hue, -1.0f, 1.0f) : 0.0f;
}

img_filter::pwl_white_balance clamped_white_balance(const pipe_params& params) noexcept
{
    img_filter::pwl_white_balance out;
    out.enable = params.white_balance_enable;
    for (int i = 0; i < 4; ++i)
        out.gains[i] = clamp_ordered(params.white_balance_gains[i], 0.0f, 4.0f);
    return out;
}

} // namespace img_pipe

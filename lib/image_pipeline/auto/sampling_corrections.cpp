/*
 * Rewrites a buffer of samples in place, through a 3 x 3 colour matrix or three channel gains.
 * Integer samples are worked on as floats and rounded back to bytes, while float samples are kept
 * within 0..1. Both functions walk the integer and the float span, and the buffer leaves empty the
 * one of the kind it does not hold.
 */
#include "image_pipeline/auto/sampling_corrections.h"

#include <algorithm>
#include <cmath>

#include "image_pipeline/profiler/transform_profiler.h"

namespace auto_alg {
namespace {

// Nearest integer, halves away from zero, clamped to a byte; NaN gives 0.
std::uint8_t to_byte(float v) noexcept
{
    // Written as a negation so that NaN ends here too and does not reach std::lround.
    if (!(v > 0.0f))
        return 0;
    if (v >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(std::lround(v));
}

float to_unit(float v) noexcept
{
    if (!(v > 0.0f))
        return 0.0f;
    return std::min(v, 1.0f);
}

struct rgb {
    float r, g, b;
};

rgb times(const float (&m)[9], rgb c) noexcept
{
    return {m[0] * c.r + m[1] * c.g + m[2] * c.b, m[3] * c.r + m[4] * c.g + m[5] * c.b,
            m[6] * c.r + m[7] * c.g + m[8] * c.b};
}

float green_of(const int_sample& s) noexcept
{
    return (static_cast<float>(s.g0) + static_cast<float>(s.g1)) * 0.5f;
}

} // namespace

void apply_software_clrmtx_to_sampling_data(sample_buffer& samples, const float (&matrix)[9], bool enabled) noexcept
{
    img_pipe::profile_scope section("apply_software_clrmtx_to_sampling_data");
    if (!enabled)
        return;
    for (int_sample& s : samples.ints()) {
        const rgb out = times(matrix, {static_cast<float>(s.r), green_of(s), static_cast<float>(s.b)});
        s.r = to_byte(out.r);
        // The matrix yields a single green, so any difference between the cell's two greens is
        // lost here.
        s.g0 = s.g1 = to_byte(out.g);
        s.b = to_byte(out.b);
    }
    for (float_sample& s : samples.floats()) {
        const rgb out = times(matrix, {s.r, s.g, s.b});
        s = {to_unit(out.r), to_unit(out.g), to_unit(out.b)};
    }
}

void apply_software_wb_to_sampling_data(sample_buffer& samples, float red, float green, float blue) noexcept
{
    img_pipe::profile_scope section("apply_software_wb_to_sampling_data");
    if (red == 1.0f && green == 1.0f && blue == 1.0f)
        return;
    for (int_sample& s : samples.ints()) {
        // Greens of 100 and 103 under a gain of 1.5 average to 101.5, and both become 152.
        const std::uint8_t g = to_byte(green_of(s) * green);
        s = {to_byte(static_cast<float>(s.r) * red), g, to_byte(static_cast<float>(s.b) * blue), g};
    }
    for (float_sample& s : samples.floats())
        s = {to_unit(s.r * red), to_unit(s.g * green), to_unit(s.b * blue)};
}

} // namespace auto_alg

/*
 * Judges how far the image is from its brightness target, mostly on logarithms of the ratio, so
 * that twice and half the target count as equally far.
 */
#include "image_pipeline/auto/brightness_band.h"

#include <algorithm>
#include <cmath>

namespace auto_alg {
namespace {

constexpr float k_band_low = 0.96f;
constexpr float k_band_high = 1.04f;

} // namespace

const double k_step_margin = 0.1 * std::log(double(k_band_high));
const double k_passing_margin = 0.5 * std::log(double(k_band_high));

float brightness_ratio(float brightness, float target) noexcept
{
    // The lower limit keeps the division finite: a black image with target 0.5 gives 125.
    const float b = std::isfinite(brightness) ? std::clamp(brightness, 0.004f, 1.0f) : 1.0f;
    return target / b;
}

bool inside_band(double r) noexcept
{
    return r >= double(k_band_low) && r <= double(k_band_high);
}

double beyond_band(double r) noexcept
{
    // The middle is the geometric mean of the limits, about 0.9992, so both edges give 0.
    return std::abs(std::log(r) - std::log(std::sqrt(double(k_band_low) * k_band_high))) -
           0.5 * std::log(double(k_band_high) / k_band_low);
}

bool well_inside_band(double r) noexcept
{
    return beyond_band(r) <= -0.25 * std::log(double(k_band_high));
}

bool nearer_target(float r, double factor, double margin) noexcept
{
    // With r = 2, a factor of 1.5 leaves 1.33, which is nearer.
    return std::abs(std::log(double(r) / factor)) < std::abs(std::log(double(r))) - margin;
}

} // namespace auto_alg

#include "image_pipeline/auto/pwl_gain.h"

#include <algorithm>
#include <cmath>

namespace auto_alg {
namespace {

constexpr double k_max_gain_db = 120.0;
constexpr double k_dark_step_db = 48.0; // a black frame: raise by this much

// The 8-bit luma the converter makes of a sample, as the kernel rounds it.
double luma_8bit(const float_sample& s, double factor) noexcept
{
    const double v = (0.299 * s.r + 0.587 * s.g + 0.114 * s.b) * factor + 0.5;
    return std::isfinite(v) ? std::clamp(std::floor(v), 0.0, 255.0) : 0.0;
}

} // namespace

pwl_gain_outcome pwl_gain_step(const sample_buffer& samples, float gain_db, float reference) noexcept
{
    if (samples.floats().empty())
        return {gain_db, false};
    const double current = std::isfinite(gain_db) ? gain_db : 0.0;
    const double factor = std::pow(10.0, current / 20.0) * 255.0;
    double sum = 0;
    for (const float_sample& s : samples.floats())
        sum += luma_8bit(s, factor);
    const double count = samples.floats().size();
    double next = current + k_dark_step_db;
    if (sum > 0) {
        next = current + 20.0 * std::log10(count * double(reference) * 256.0 / sum);
        if (std::isnan(next))
            next = current;
    }
    const float out = static_cast<float>(std::clamp(next, 0.0, k_max_gain_db));
    return {out, out != gain_db};
}

} // namespace auto_alg

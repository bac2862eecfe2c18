#include "image_pipeline/auto/exposure_regulator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace auto_alg {
namespace {

constexpr float k_band_low = 0.96f;
constexpr float k_band_high = 1.04f;

std::int32_t clamp_to(std::int64_t v, std::int32_t lo, std::int32_t hi) noexcept
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, lo, std::max(lo, hi)));
}

// Truncation of a double that may be out of range or NaN (then `fallback`).
std::int64_t trunc_to_int(double v, std::int64_t fallback) noexcept
{
    if (!std::isfinite(v))
        return fallback;
    return static_cast<std::int64_t>(std::clamp(v, -9.0e18, 9.0e18));
}

// 5 % more, as integers.
std::int32_t raised(std::int32_t v, std::int32_t hi) noexcept
{
    return clamp_to(std::int64_t{v} * 105 / 100, std::numeric_limits<std::int32_t>::min(), hi);
}

float clamped_gain(const gain_block& g) noexcept
{
    if (!std::isfinite(g.value))
        return g.min;
    return std::clamp(g.value, g.min, std::max(g.min, g.max));
}

// A camera step is taken only when it brings the image nearer to its target
// by a tenth of the tolerance at least: with a target between two steps,
// each of them may look nearer than the other by a hair, and the value
// would go back and forth between them.
const double k_step_margin = 0.1 * std::log(double(k_band_high));

// A step back from one taken past the target (below) brings the image
// nearer by no more than the noise; a step after work moved from the gain
// to the exposure, by about the gain's step less the band. Half the
// tolerance tells the two apart.
const double k_passing_margin = 0.5 * std::log(double(k_band_high));

// Whether scaling the brightness by `factor` brings the ratio `r` (target
// over brightness) nearer to 1 than it is, by the margin.
bool nearer_target(float r, double factor, double margin = k_step_margin) noexcept
{
    return std::abs(std::log(double(r) / factor)) < std::abs(std::log(double(r))) - margin;
}

bool inside_band(double r) noexcept
{
    return r >= double(k_band_low) && r <= double(k_band_high);
}

// The exposure outside the band: a change smaller than the camera's step,
// which the camera would round back to `from`, becomes one step in the
// wanted direction. A change that the granularity (the camera's line time)
// held back stays held back. When the step would leave the image no nearer
// to its target, the exposure cannot move and stays at `from`. The
// brightness is taken to follow the exposure.
std::int32_t exposure_moving(std::int32_t candidate, std::int32_t from, float r, const exposure_block& e) noexcept
{
    if (e.step <= 0 || from <= 0 || std::llabs(std::int64_t{candidate} - from) >= e.step)
        return candidate;
    if (candidate == from && e.granularity > 1)
        return candidate;
    const std::int32_t stepped = clamp_to(std::int64_t{from} + (r > 1.0f ? e.step : -e.step), e.min, e.max);
    if (stepped == from)
        return candidate;
    if (!nearer_target(r, double(stepped) / from))
        return from;
    return stepped;
}

// Whether the exposure is at its limit on the brighter or the darker side.
bool exposure_at_limit(const exposure_block& e, std::int32_t exposure, bool brighter) noexcept
{
    return brighter ? exposure >= e.max : exposure <= e.min;
}

// Whether the exposure can bring the ratio `r` into the band from `from`
// on its own, on the camera's grid and within its range.
bool exposure_lands_in_band(const exposure_block& e, std::int32_t from, double r) noexcept
{
    if (!e.automatic || from <= 0 || !std::isfinite(r))
        return false;
    const double grid = std::max({e.step, e.granularity, std::int32_t{1}});
    const double steps = (double(from) * r - from) / grid;
    for (const double k : {std::floor(steps), std::ceil(steps)}) {
        const double to = std::clamp(from + k * grid, double(e.min), double(std::max(e.min, e.max)));
        if (to > 0.0 && to != double(from) && inside_band(r * from / to))
            return true;
    }
    return false;
}

// The brightness factor of going from one gain to another; 0 when unknown.
double gain_factor(float to, float from, const gain_block& g) noexcept
{
    return g.in_db ? std::exp2(double(to - from) / g.db_per_doubling) : (from > 0.0f ? double(to) / from : 0.0);
}

// The same for the gain: one camera step in the wanted direction, or none.
// A step that passes the target, nearer by less than half the tolerance,
// is left to the exposure where it can land inside the band and where the
// image, from that place, could not come back by the exposure, which is at
// its limit: it may be the step back from one taken past the target
// (below), which the image's noise must not make look nearer.
float gain_moving(float candidate, float from, float r, const gain_block& g, const exposure_block& e,
                  std::int32_t exposure) noexcept
{
    if (!(g.step > 0.0f) || std::abs(candidate - from) >= g.step)
        return candidate;
    const float stepped = std::clamp(r > 1.0f ? from + g.step : from - g.step, g.min, std::max(g.min, g.max));
    if (!std::isfinite(stepped) || stepped == from)
        return candidate;
    const double factor = gain_factor(stepped, from, g);
    if (!(factor > 0.0) || !nearer_target(r, factor))
        return from;
    const double landed = double(r) / factor;
    if ((landed > 1.0) != (r > 1.0f) && !nearer_target(r, factor, k_passing_margin) &&
        exposure_at_limit(e, exposure, r < 1.0f) && exposure_lands_in_band(e, exposure, r))
        return from;
    return stepped;
}

// The gain's step refused as no nearer, when nothing else can move, the
// exposure at its limit: a step that passes the target and leaves the image
// no farther from it than it is, or farther by less than the step margin
// (a target midway between two steps, whose sides differ by a hair of
// rounding or noise, is no reason to rest outside the band). With the exposure able to bring the image
// into the band from there, the two together reach the band where neither
// could alone; the step back is then left to the exposure (above). Where
// the exposure could not land inside the band, the gain would only swap
// one side of the target for the other.
float gain_passing_the_target(float from, float r, const gain_block& g, const exposure_block& e,
                              std::int32_t exposure) noexcept
{
    if (!(g.step > 0.0f) || !exposure_at_limit(e, exposure, r > 1.0f))
        return from;
    const float stepped = std::clamp(r > 1.0f ? from + g.step : from - g.step, g.min, std::max(g.min, g.max));
    if (!std::isfinite(stepped) || stepped == from)
        return from;
    const double factor = gain_factor(stepped, from, g);
    if (!(factor > 0.0))
        return from;
    const double landed = double(r) / factor;
    if ((landed > 1.0) == (r > 1.0f) || std::abs(std::log(landed)) > std::abs(std::log(double(r))) + k_step_margin)
        return from;
    return exposure_lands_in_band(e, exposure, landed) ? stepped : from;
}

struct working {
    float gain = 0;
    std::int32_t exposure = 0;
    std::int32_t iris = 0;
};

// A value that takes work from the gain, raised by 5 %. With a camera step
// of the gain, by as much as that step brightens the image when that is
// more, so that the gain can come down by it afterwards; and nothing when
// the limit leaves no room for that, as the gain could not follow and the
// next pass would take the raise back.
std::optional<std::int32_t> raised_for_the_gain(std::int32_t v, std::int32_t hi, const gain_block& g,
                                                float gain) noexcept
{
    if (!(g.step > 0.0f))
        return raised(v, hi);
    const double factor = gain_factor(gain, std::max(gain - g.step, g.min), g);
    if (!std::isfinite(factor))
        return std::nullopt;
    const double wanted = std::ceil(double(v) * std::max(1.05, factor));
    if (!(wanted <= double(hi)) || wanted < double(std::numeric_limits<std::int32_t>::min()))
        return std::nullopt;
    return static_cast<std::int32_t>(wanted);
}

// Inside the band only work is shifted towards a lower gain and an open iris.
void shift_in_band(working& w, const gain_block& g, const exposure_block& e, const iris_block& i,
                   const brightness_refusals& refused) noexcept
{
    // A gain whose last step down the camera kept back cannot come down.
    const bool gain_above_min = g.automatic && w.gain > g.min && refused.gain.direction >= 0;
    const auto exposure_for_gain = gain_above_min && w.exposure < e.max
                                       ? raised_for_the_gain(w.exposure, e.max, g, w.gain)
                                       : std::nullopt;
    const auto iris_for_gain =
        gain_above_min && w.iris < i.max ? raised_for_the_gain(w.iris, i.max, g, w.gain) : std::nullopt;
    if (e.automatic) {
        if (exposure_for_gain)
            w.exposure = *exposure_for_gain;
        else if (i.automatic && w.iris > i.min && w.exposure < e.max)
            w.exposure = raised(w.exposure, e.max);
        else if (iris_for_gain)
            w.iris = *iris_for_gain;
        return;
    }
    if (i.automatic && iris_for_gain)
        w.iris = *iris_for_gain;
}

} // namespace

regulated_values regulate_brightness(const gain_block& g, const exposure_block& e, const iris_block& i, float brightness,
                                     float target, const brightness_refusals& refused) noexcept
{
    working w{g.value, e.value, i.value};
    if (g.automatic)
        w.gain = clamped_gain(g);
    if (e.automatic)
        w.exposure = clamp_to(e.value, e.min, e.max);
    if (i.automatic)
        w.iris = clamp_to(i.value, i.min, i.max);

    const float b = std::isfinite(brightness) ? std::clamp(brightness, 0.004f, 1.0f) : 1.0f;
    const float r = target / b;
    if (!std::isfinite(r))
        return {w.gain, w.exposure, w.iris};
    if (r >= k_band_low && r <= k_band_high) {
        shift_in_band(w, g, e, i, refused);
        return {w.gain, w.exposure, w.iris};
    }

    const float m = r < 1.0f ? r : (r + 2.0f) / 3.0f;
    float gain_candidate = g.in_db ? w.gain + g.db_per_doubling * std::log2(m) : (w.gain == 0 ? m : w.gain * m);
    gain_candidate = std::isfinite(gain_candidate) ? std::clamp(gain_candidate, g.min, std::max(g.min, g.max)) : w.gain;
    float gain_next = gain_moving(gain_candidate, w.gain, r, g, e, w.exposure);
    if (refused.gain.blocks(w.gain, gain_next))
        gain_next = w.gain;

    const double iris_factor = (double(r) + 3.0) / 4.0;
    const std::int64_t iris_raw = w.iris == 0 ? trunc_to_int(iris_factor, 0) : trunc_to_int(w.iris * iris_factor, w.iris);
    std::int32_t iris_candidate = clamp_to(iris_raw, i.min, i.max);
    if (refused.iris.blocks(w.iris, iris_candidate))
        iris_candidate = w.iris;

    std::int32_t exposure_candidate = w.exposure;
    const std::int64_t exposure_raw = trunc_to_int(w.exposure * ((double(r) + 2.0) / 3.0), w.exposure);
    if (std::llabs(exposure_raw - w.exposure) * 2 >= std::int64_t{e.granularity})
        exposure_candidate = clamp_to(exposure_raw, e.min, e.max);
    std::int32_t exposure_next = exposure_moving(exposure_candidate, w.exposure, r, e);
    if (refused.exposure.blocks(w.exposure, exposure_next))
        exposure_next = w.exposure;

    // A function that cannot move (at its limit, or its step refused) hands
    // the change to the next one; when none can, everything stays.
    if (g.automatic && gain_next < w.gain)
        w.gain = gain_next;
    else if (i.automatic && iris_candidate < w.iris)
        w.iris = iris_candidate;
    else if (e.automatic && exposure_next != w.exposure)
        w.exposure = exposure_next;
    else if (i.automatic && iris_candidate != w.iris)
        w.iris = iris_candidate;
    else if (g.automatic && gain_next != w.gain)
        w.gain = gain_next;
    else if (g.automatic) {
        const float passing = gain_passing_the_target(w.gain, r, g, e, w.exposure);
        if (!refused.gain.blocks(w.gain, passing))
            w.gain = passing;
    }
    return {w.gain, w.exposure, w.iris};
}

std::int8_t wanted_direction(float brightness, float target) noexcept
{
    const float b = std::isfinite(brightness) ? std::clamp(brightness, 0.004f, 1.0f) : 1.0f;
    const float r = target / b;
    if (!std::isfinite(r) || (r >= k_band_low && r <= k_band_high))
        return 0;
    return r > 1.0f ? 1 : -1;
}

std::int32_t iris_controller::step(float error, double frame_rate, std::int32_t iris_min, std::int32_t iris_max) noexcept
{
    const std::int32_t centre = iris_min + static_cast<std::int32_t>((std::int64_t{iris_max} - iris_min) / 2);
    if (!std::isfinite(error))
        return clamp_to(centre, iris_min, iris_max);
    const double f = std::isfinite(frame_rate) && frame_rate > 0 ? std::min(frame_rate, 60.0) : 1.0;
    const double output = 0.4 * error + 2.0 * (double(m_sum) + error) / f;
    m_sum = std::clamp(m_sum + error, -4000.0f, 4000.0f);
    // Offset by the minimum, so that a range not starting at 0 is regulated
    // around its own centre rather than pinned at its minimum.
    return clamp_to(trunc_to_int(double(centre) - output, centre), iris_min, iris_max);
}

} // namespace auto_alg

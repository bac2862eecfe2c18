/*
 * Finds gains that bring the red, green and blue averages of the grey samples together, falling
 * back to all samples when too few are grey. The integer functions count gains in 1/64 units: one
 * takes a single step on samples that already carry the gains, the other tries gains on raw
 * samples until they settle or its passes run out. The float search compares each channel's share
 * of the total instead. No state is held between calls, so progress over several frames depends on
 * the caller passing the returned gains back in.
 */
#include "image_pipeline/auto/white_balance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace auto_alg {
namespace {

constexpr int k_unit = 64; // gain 1.0 in 1/64 units
constexpr int k_max_unit = 255;

using channels = std::array<int, 3>; // red, green, blue

int to_units(float gain) noexcept
{
    if (!(gain > 0.0f))
        return 0;
    return static_cast<int>(std::min(std::lround(gain * k_unit), long{100000}));
}

wb_gains from_units(const channels& u) noexcept
{
    return {static_cast<float>(u[0]) / k_unit, static_cast<float>(u[1]) / k_unit, static_cast<float>(u[2]) / k_unit};
}

bool is_grey(int r, int g, int b) noexcept
{
    // The weights add up to 255, so full white gives 65025 / 256 = 254 and no other colour reaches
    // that: the test for 254 leaves out just the samples at 255 in all three channels.
    const int y = (76 * r + 150 * g + 29 * b) / 256;
    if (y < 10 || y == 254)
        return false;
    const int tolerance = y / 4;
    return std::abs(r - y) <= tolerance && std::abs(g - y) <= tolerance && std::abs(b - y) <= tolerance;
}

// Channel averages over the grey samples (or over all when fewer than 8 %
// are grey), each sample first scaled by `units` / 64.
std::array<double, 3> grey_averages(const sample_buffer& samples, const channels& units) noexcept
{
    std::array<double, 3> grey{};
    std::array<double, 3> all{};
    std::int64_t grey_count = 0;
    for (const int_sample& s : samples.ints()) {
        const int g = (s.g0 + s.g1) / 2;
        // Limited to the 8-bit range: 200 at 96 units (gain 1.5) gives 300 and counts as 255.
        const int c[3] = {std::min(s.r * units[0] / k_unit, 255), std::min(g * units[1] / k_unit, 255),
                          std::min(s.b * units[2] / k_unit, 255)};
        for (int k = 0; k < 3; ++k)
            all[std::size_t(k)] += c[k];
        if (is_grey(c[0], c[1], c[2])) {
            ++grey_count;
            for (int k = 0; k < 3; ++k)
                grey[std::size_t(k)] += c[k];
        }
    }
    const std::int64_t n = samples.count();
    // Of 1000 samples at least 80 must be grey. The second condition matters for an empty buffer,
    // where 0 >= 0 holds and the divisor would be 0.
    const bool use_grey = grey_count * 100 >= n * 8 && grey_count > 0;
    const double divisor = static_cast<double>(use_grey ? grey_count : std::max<std::int64_t>(n, 1));
    std::array<double, 3> out = use_grey ? grey : all;
    for (double& v : out)
        v /= divisor;
    return out;
}

bool within_one_of_mean(const std::array<double, 3>& avg, double mean) noexcept
{
    return std::all_of(avg.begin(), avg.end(), [mean](double v) { return std::abs(v - mean) <= 1.0; });
}

// Whether every channel farther than one from the mean is held at the limit
// it would have to pass: below the mean at the largest gain, above it at
// unit gain. The gains can then bring the channels no nearer, and a one-push
// search ends there instead of running on for ever.
bool held_at_limits(const std::array<double, 3>& avg, double mean, const channels& u) noexcept
{
    for (std::size_t k = 0; k < 3; ++k) {
        if (std::abs(avg[k] - mean) <= 1.0)
            continue;
        if (avg[k] < mean && u[k] < k_max_unit)
            return false;
        if (avg[k] > mean && u[k] > k_unit)
            return false;
    }
    return true;
}

void lower_to_unit(channels& u) noexcept
{
    // The same amount is subtracted from each channel, so 80, 70, 96 becomes 74, 64, 90: the
    // differences stay, the ratios do not.
    const int low = *std::min_element(u.begin(), u.end());
    for (int& v : u)
        v -= low - k_unit;
}

} // namespace

wb_outcome grey_world_step(const sample_buffer& samples, wb_gains current) noexcept
{
    channels u{to_units(current.r), to_units(current.g), to_units(current.b)};
    // Gains under 1.0 are first brought up to it, and the samples are left unjudged because they
    // carry the old gains.
    if (std::any_of(u.begin(), u.end(), [](int v) { return v < k_unit; })) {
        for (int& v : u)
            v = std::max(v, k_unit);
        return {from_units(u), false};
    }
    // Unit gains here, because the samples already carry the current ones and would otherwise be
    // scaled twice.
    const std::array<double, 3> avg = grey_averages(samples, {k_unit, k_unit, k_unit});
    const double mean = (avg[0] + avg[1] + avg[2]) / 3.0;
    // The gains go back as they came, without rounding to 1/64. An empty buffer averages 0 in each
    // channel and also ends here.
    if (within_one_of_mean(avg, mean))
        return {current, true};
    lower_to_unit(u);
    if (held_at_limits(avg, mean, u))
        return {current, true};
    for (std::size_t k = 0; k < 3; ++k) {
        const double distance = std::abs(avg[k] - mean);
        // A distance of 10 moves the gain by 2 units; below 8 the step is 1, so a small distance
        // does not stall.
        const int step = std::max(1, static_cast<int>(distance / 4.0));
        if (avg[k] < mean)
            u[k] = std::min(u[k] + step, k_max_unit);
        else if (avg[k] > mean)
            u[k] = std::max(u[k] - step, k_unit);
    }
    // After lower_to_unit at least one channel stood at 64. If that one rose as well, the whole
    // set comes down by one unit, which leaves none below 64.
    if (std::all_of(u.begin(), u.end(), [](int v) { return v > k_unit; }))
        for (int& v : u)
            --v;
    return {from_units(u), false};
}

wb_outcome grey_world_search(const sample_buffer& samples, wb_gains current) noexcept
{
    channels u{std::clamp(to_units(current.r), k_unit, k_max_unit), std::clamp(to_units(current.g), k_unit, k_max_unit),
               std::clamp(to_units(current.b), k_unit, k_max_unit)};
    lower_to_unit(u);
    // Each pass moves a channel by one unit and judges the same raw samples again, so one call
    // raises a gain by at most 20/64.
    for (int iteration = 0; iteration < 20; ++iteration) {
        const std::array<double, 3> avg = grey_averages(samples, u);
        const double mean = (avg[0] + avg[1] + avg[2]) / 3.0;
        if (within_one_of_mean(avg, mean) || held_at_limits(avg, mean, u))
            return {from_units(u), true};
        for (std::size_t k = 0; k < 3; ++k) {
            if (avg[k] < mean)
                u[k] = std::min(u[k] + 1, k_max_unit);
            else if (avg[k] > mean)
                u[k] = std::max(u[k] - 1, k_unit);
        }
        lower_to_unit(u);
    }
    // The last pass changed the gains after its averages were taken, so the final set is measured
    // once more.
    const std::array<double, 3> avg = grey_averages(samples, u);
    const double mean = (avg[0] + avg[1] + avg[2]) / 3.0;
    return {from_units(u), within_one_of_mean(avg, mean) || held_at_limits(avg, mean, u)};
}

namespace {

using float_channels = std::array<double, 3>;

// Channel sums of the grey samples under the trial gains (all samples when none is grey).
float_channels float_sums(const sample_buffer& samples, const float_channels& gains) noexcept
{
    float_channels grey{};
    float_channels all{};
    bool any_grey = false;
    for (const float_sample& s : samples.floats()) {
        const float_channels c{s.r * gains[0], s.g * gains[1], s.b * gains[2]};
        for (std::size_t k = 0; k < 3; ++k)
            all[k] += c[k];
        const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
        if (!(y >= 1.0 / 65536.0 && y <= 0.999))
            continue;
        const double tolerance = y / 4.0;
        if (std::abs(c[0] - y) > tolerance || std::abs(c[1] - y) > tolerance || std::abs(c[2] - y) > tolerance)
            continue;
        any_grey = true;
        for (std::size_t k = 0; k < 3; ++k)
            grey[k] += c[k];
    }
    // Sums are enough, since the search looks at shares of the total, in which the sample count
    // cancels out.
    return any_grey ? grey : all;
}

// As held_at_limits, for shares of the total and gains from 1 to 4.
bool float_held_at_limits(const float_channels& sums, double total, const float_channels& gains) noexcept
{
    for (std::size_t k = 0; k < 3; ++k) {
        const double share = sums[k] / total;
        if (share < 1.0 / 3.0 - 0.001 && gains[k] < 4.0)
            return false;
        if (share > 1.0 / 3.0 + 0.001 && gains[k] > 1.0)
            return false;
    }
    return true;
}

} // namespace

wb_outcome float_white_balance_search(const sample_buffer& samples, wb_gains current) noexcept
{
    auto sane = [](float v) { return std::isfinite(v) ? std::clamp(double(v), 1.0, 4.0) : 1.0; };
    float_channels gains{sane(current.r), sane(current.g), sane(current.b)};
    bool converged = false;
    for (int iteration = 0; iteration < 40; ++iteration) {
        const float_channels sums = float_sums(samples, gains);
        const double total = sums[0] + sums[1] + sums[2];
        // With no samples, or only black ones, there are no shares to compare, and the search ends
        // unconverged.
        if (!(total > 0))
            break;
        converged = std::all_of(sums.begin(), sums.end(), [total](double v) { return std::abs(v / total - 1.0 / 3.0) <= 0.001; })
                    || float_held_at_limits(sums, total, gains);
        if (converged)
            break;
        // Sums of 30, 33 and 37 give shares of 0.30, 0.33 and 0.37: the first two gains rise by
        // 0.001 and the third falls by as much, within the limits 1 and 4.
        for (std::size_t k = 0; k < 3; ++k) {
            const double share = sums[k] / total;
            // A channel below its share keeps rising even inside the
            // tolerance: a channel above it may be held at the floor of 1.0.
            if (share < 1.0 / 3.0)
                gains[k] = std::min(gains[k] + 0.001, 4.0);
            else if (share > 1.0 / 3.0 + 0.001)
                gains[k] = std::max(gains[k] - 0.001, 1.0);
        }
    }
    const double low = *std::min_element(gains.begin(), gains.end());
    for (double& g : gains)
        g -= low - 1.0;
    return {{static_cast<float>(gains[0]), static_cast<float>(gains[1]), static_cast<float>(gains[2])}, converged};
}

} // namespace auto_alg

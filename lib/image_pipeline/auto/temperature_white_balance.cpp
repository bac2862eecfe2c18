/*
 * Scores the table temperatures in the requested range by how many integer samples their gains
 * turn grey, then either takes the best one at once or moves part of the way to it from the
 * temperature in effect. Temperatures are clamped to the table's ends before they select an entry,
 * which keeps the reads inside it. The caller keeps the countdown between calls, as nothing is
 * stored here.
 */
#include "image_pipeline/auto/temperature_white_balance.h"

#include <algorithm>

namespace auto_alg {
namespace {

constexpr std::int32_t k_once_passes = 5;

std::int32_t clamp_to_table(std::int32_t t) noexcept
{
    return std::clamp(t, k_temperature_table_first, k_temperature_table_last);
}

// Rounded to the nearest multiple of the table's step, halves away from zero.
std::int32_t on_grid(std::int32_t t) noexcept
{
    // 5349 becomes 5300 and 5350 becomes 5400.
    const std::int32_t half = k_temperature_table_step / 2;
    return (t >= 0 ? t + half : t - half) / k_temperature_table_step * k_temperature_table_step;
}

wb_gains gains_at(const float* table, std::int32_t temperature) noexcept
{
    const std::size_t entry = std::size_t(clamp_to_table(temperature) - k_temperature_table_first + k_temperature_table_step / 2)
                            / k_temperature_table_step;
    return {table[3 * entry], table[3 * entry + 1], table[3 * entry + 2]};
}

// Samples that the gains make grey: red and blue within -7.5 % .. +8.1 % of green.
std::int32_t grey_count(const sample_buffer& samples, const wb_gains& gains) noexcept
{
    std::int32_t count = 0;
    for (const int_sample& s : samples.ints()) {
        const float g = gains.g * float(s.g0 + s.g1) / 2.0f;
        if (!(g > 0.0f))
            continue;
        const float red = gains.r * s.r / g;
        const float blue = gains.b * s.b / g;
        count += red >= 0.925f && red <= 1.081f && blue >= 0.925f && blue <= 1.081f ? 1 : 0;
    }
    return count;
}

std::int32_t best_temperature(const sample_buffer& samples, const temperature_request& r) noexcept
{
    const std::int32_t low = clamp_to_table(on_grid(std::min(r.min, r.max)));
    const std::int32_t high = clamp_to_table(on_grid(std::max(r.min, r.max)));
    std::int32_t best = clamp_to_table(r.temperature);
    std::int32_t best_score = -1;
    for (std::int32_t t = low; t <= high; t += k_temperature_table_step) {
        const std::int32_t score = grey_count(samples, gains_at(r.table, t));
        // Strictly greater, so a tie goes to the lowest temperature; that is also the result when
        // no gains make a sample grey.
        if (score > best_score) {
            best_score = score;
            best = t;
        }
    }
    return best;
}

} // namespace

temperature_outcome temperature_white_balance(const sample_buffer& samples, const temperature_request& request,
                                              std::int32_t& countdown) noexcept
{
    if (request.table == nullptr)
        return {};
    const std::int32_t best = best_temperature(samples, request);
    if (request.once) {
        // A spent countdown starts a new run at 5, which the fifth call brings to 0.
        if (countdown <= 0)
            countdown = k_once_passes;
        --countdown;
        return {{gains_at(request.table, best), countdown == 0}, best};
    }
    // Lets a later once run start with its full number of passes.
    countdown = 0;
    // On the table's grid, and at least one step, so that the last third
    // of a small distance is covered too.
    const std::int32_t current = on_grid(clamp_to_table(request.temperature));
    // From 5000 towards 5400 the moves go to 5100, 5200, 5300 and 5400; the last third, 33, rounds
    // to 0 and is replaced by one full step.
    const std::int32_t third = on_grid((best - current) / 3);
    const std::int32_t next = best == current ? best
                            : third != 0      ? current + third
                                              : current + (best > current ? 1 : -1) * k_temperature_table_step;
    return {{gains_at(request.table, next), next == best}, next};
}

} // namespace auto_alg

#include "image_pipeline/auto/focus_search.h"

#include <algorithm>
#include <cstdlib>

#include "image_pipeline/auto/focus_sharpness.h"

namespace auto_alg {
namespace {

constexpr std::int32_t k_min_frame = 128;
constexpr std::int64_t k_sweep_contrast = 301; // below this the image shows no usable contrast
constexpr std::int64_t k_min_settle_units = 300;

bool same_rect(const img::rect& a, const img::rect& b) noexcept
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

} // namespace

focus_search::outcome focus_search::step(const img::img_descriptor& image, const auto_params& p) noexcept
{
    // A search that is given up leaves the lens where it is; one that ends
    // asks for the sharpest position it saw.
    m_final_position = p.focus;
    m_now_ns = p.time_ns;
    m_now_applied_ns = p.focus_applied_ns;
    if (p.focus_cancel != 0) {
        m_phase = phase::idle;
        return {false, p.focus};
    }
    bool failed = false;
    if (p.focus_once != 0) {
        m_phase = phase::idle;
        failed = !start(image, p);
    } else if (running()) {
        if (!(m_size == img::point{image.width, image.height}) || !(m_roi_offset == p.roi_offset))
            m_phase = phase::idle;
        else if (settled(image, p))
            settled_frame(image);
    }
    if (!running())
        return {false, m_final_position, failed};
    return {true, m_position};
}

bool focus_search::start(const img::img_descriptor& image, const auto_params& p) noexcept
{
    if (p.focus_max <= p.focus_min)
        return false;
    if (image.width < k_min_frame || image.height < k_min_frame || !has_focus_sharpness(image.fourcc))
        return true;
    m_limits = {p.focus_min, p.focus_max, std::max(p.focus_speed, 0), std::max(p.focus_divisor, 1)};
    m_sweep_hint = p.focus_sweep;
    m_size = {image.width, image.height};
    m_roi_offset = p.roi_offset;
    m_focus_region = img::map_roi_to_image(p.focus_roi_a, p.focus_roi_b, p.roi_offset, p.roi_scale, m_size);
    m_lower = m_limits.min;
    m_upper = m_limits.max;
    m_position = std::clamp(p.focus, m_limits.min, m_limits.max);
    m_best_position = m_position;
    // Not judged yet: a client may have written the position just before,
    // and this frame may well show the lens where it stood before that, as
    // may the frames after it that waited in a queue.
    m_phase = phase::start;
    m_region = choose_focus_region(image, m_focus_region);
    m_sample = focus_sharpness(image, m_region);
    // From outside the range the search first asks for its nearer end.
    if (m_position == p.focus)
        m_settling.starting(p, m_sample);
    else
        m_settling.requested(m_position, p.focus_applied_ns, p.time_ns, m_sample);
    m_wait_until_ns = m_now_ns;
    return true;
}

void focus_search::begin() noexcept
{
    m_best_sharpness = m_sample;
    m_best_position = m_position;
    m_measurements = 1;
    const bool upwards = std::int64_t{m_upper} - m_position >= std::int64_t{m_position} - m_lower;
    if (m_sweep_hint == 1 && m_best_sharpness < k_sweep_contrast) {
        m_phase = phase::sweep;
        m_sweep_step = std::max<std::int64_t>((std::int64_t{m_upper} - m_lower) / 20, 1) * (upwards ? 1 : -1);
        m_sweep_start = m_position;
        m_sweep_reversed = false;
    } else {
        m_phase = phase::fine;
    }
    move_towards_farther_bound(m_position);
}

void focus_search::settled_frame(const img::img_descriptor& image) noexcept
{
    if (m_phase == phase::start) {
        begin();
        return;
    }
    ++m_measurements;
    // The sharpest part of the scene may only show once the lens got closer.
    if (m_measurements == 5 || m_measurements == 9) {
        const img::rect region = choose_focus_region(image, m_focus_region);
        if (!same_rect(region, m_region)) {
            m_region = region;
            m_lower = m_limits.min;
            m_upper = m_limits.max;
            m_sample = focus_sharpness(image, m_region);
            m_best_sharpness = m_sample;
            m_best_position = m_position;
            move_towards_farther_bound(m_position);
            return;
        }
    }
    if (m_phase == phase::sweep)
        sweep(m_sample);
    else
        fine(m_sample);
}

void focus_search::sweep(std::int64_t sharpness) noexcept
{
    if (sharpness >= k_sweep_contrast) {
        const std::int64_t before = m_position - m_sweep_step;
        if (m_sweep_step > 0)
            m_lower = static_cast<std::int32_t>(std::max<std::int64_t>(before, m_lower));
        else
            m_upper = static_cast<std::int32_t>(std::min<std::int64_t>(before, m_upper));
        m_best_sharpness = sharpness;
        m_best_position = m_position;
        m_phase = phase::fine;
        if (std::int64_t{m_upper} - m_lower <= 2) {
            finish();
            return;
        }
        move_towards_farther_bound(m_best_position);
        return;
    }
    const std::int64_t next = std::clamp<std::int64_t>(m_position + m_sweep_step, m_limits.min, m_limits.max);
    if (next != m_position) {
        move_to(next);
        return;
    }
    if (!m_sweep_reversed) {
        m_sweep_reversed = true;
        m_sweep_step = -m_sweep_step;
        move_to(m_sweep_start);
        return;
    }
    m_phase = phase::fine;
    move_towards_farther_bound(m_best_position);
}

void focus_search::fine(std::int64_t sharpness) noexcept
{
    if (sharpness < m_best_sharpness) {
        if (m_position < m_best_position)
            m_lower = m_position;
        else if (m_position > m_best_position)
            m_upper = m_position;
    } else {
        if (m_best_position < m_position)
            m_lower = m_best_position;
        else if (m_best_position > m_position)
            m_upper = m_best_position;
        m_best_sharpness = sharpness;
        m_best_position = m_position;
    }
    if (std::int64_t{m_upper} - m_lower <= 2) {
        finish();
        return;
    }
    move_towards_farther_bound(m_best_position);
}

void focus_search::move_towards_farther_bound(std::int32_t from) noexcept
{
    // In 64 bits: a range may span the whole of 32 bits.
    const std::int64_t up = std::int64_t{m_upper} - from;
    const std::int64_t down = std::int64_t{from} - m_lower;
    const std::int64_t distance = std::max(up, down);
    // Never onto the bound itself: a position already judged teaches nothing.
    const std::int64_t step = std::clamp<std::int64_t>(distance / m_limits.divisor, 1, std::max<std::int64_t>(distance - 1, 1));
    move_to(up >= down ? from + step : from - step);
}

void focus_search::move_to(std::int64_t position) noexcept
{
    m_position = static_cast<std::int32_t>(std::clamp<std::int64_t>(position, m_limits.min, m_limits.max));
    m_settling.requested(m_position, m_now_applied_ns, m_now_ns, m_sample);
    const std::int64_t range = std::int64_t{m_limits.max} - m_limits.min; // above 0 for every run
    // Wide enough for a travel across all of 32 bits at the highest speed; the quotient is at most the speed.
    const __int128 moved = std::abs(std::int64_t{m_position} - m_best_position);
    const auto travel = static_cast<std::int64_t>(moved * m_limits.speed / range);
    m_wait_until_ns = m_now_ns + std::max(k_min_settle_units, travel) * 1000;
}

bool focus_search::settled(const img::img_descriptor& image, const auto_params& p) noexcept
{
    // Asked on every frame: the settling counts them.
    if (!m_settling.shows(p))
        return false;
    m_sample = focus_sharpness(image, m_region);
    return m_settling.at_rest(m_sample) && m_now_ns >= m_wait_until_ns;
}

void focus_search::finish() noexcept
{
    m_phase = phase::idle;
    m_final_position = m_best_position;
}

} // namespace auto_alg

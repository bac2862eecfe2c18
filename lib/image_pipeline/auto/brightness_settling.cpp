#include "image_pipeline/auto/brightness_settling.h"

namespace auto_alg {

void brightness_settling::observe_one(tracked& t, std::int64_t frame, bool automatic, double value,
                                      bool waiting) noexcept
{
    // Ordered comparisons, so that two values that are not numbers count as
    // equal rather than as a move.
    const bool moved = t.known && (value < t.last_value || value > t.last_value);
    t.known = true;
    t.last_value = value;
    if (!automatic) {
        t = tracked{};
        t.known = true;
        t.last_value = value;
        return;
    }
    if (moved)
        t.refused = {};
    if (!t.pending)
        return;
    if (t.shown_frame < 0 && (value < t.from || value > t.from))
        t.shown_frame = frame;
    if (t.taken_frame < 0 && !waiting)
        t.taken_frame = frame;
    if (t.shown_frame >= 0) {
        t.pending = frame - t.shown_frame < k_settle_frames;
        return;
    }
    if (frame - t.request_frame < k_request_frames)
        return;
    t.pending = false;
    // Only a request the service took, and had time to act on, counts as
    // refused: a slow service leaves a request waiting, which is no refusal.
    if (t.taken_frame >= 0 && frame - t.taken_frame >= k_settle_frames)
        t.refused = {static_cast<std::int8_t>(t.to > t.from ? 1 : -1), t.to > t.from ? t.to - t.from : t.from - t.to};
}

void brightness_settling::observe(const auto_params& p) noexcept
{
    ++m_frame;
    observe_one(m_functions[0], m_frame, p.exposure_auto != 0, p.exposure, p.exposure_request_waiting != 0);
    observe_one(m_functions[1], m_frame, p.gain_auto != 0, p.gain, p.gain_request_waiting != 0);
    observe_one(m_functions[2], m_frame, p.iris_auto != 0, p.iris, p.iris_request_waiting != 0);
}

bool brightness_settling::settled() const noexcept
{
    for (const tracked& t : m_functions)
        if (t.pending)
            return false;
    return true;
}

void brightness_settling::requested(brightness_function f, double from, double to) noexcept
{
    tracked& t = m_functions[static_cast<std::size_t>(f)];
    t.pending = true;
    t.from = from;
    t.to = to;
    t.request_frame = m_frame;
    t.shown_frame = -1;
    t.taken_frame = -1;
}

void brightness_settling::wanted(std::int8_t direction) noexcept
{
    if (direction == 0)
        return;
    for (tracked& t : m_functions)
        if (t.refused.direction == -direction)
            t.refused = {};
}

camera_refusal brightness_settling::refusal(brightness_function f) const noexcept
{
    return m_functions[static_cast<std::size_t>(f)].refused;
}

} // namespace auto_alg

#include "image_pipeline/auto/brightness_settling.h"

namespace auto_alg {

void brightness_settling::end_wait(tracked& t, bool refused) noexcept
{
    t.pending = false;
    if (refused)
        t.refused = {static_cast<std::int8_t>(t.to > t.from ? 1 : -1), t.to > t.from ? t.to - t.from : t.from - t.to};
}

bool brightness_settling::judged_by_capture(tracked& t, std::int64_t frame, const sighting& seen) noexcept
{
    if (seen.captured_ns == 0 || t.applied_ns == 0)
        return false;
    if (seen.captured_ns > t.applied_ns)
        ++t.captured_after;
    // A camera shows a written value up to k_settle_frames frames late.
    if (t.captured_after <= k_settle_frames && frame - t.applied_frame < k_capture_wait_frames)
        return true;
    // Applied, and the value never moved: the camera rounded it back.
    end_wait(t, t.shown_frame < 0);
    return true;
}

void brightness_settling::observe_one(tracked& t, std::int64_t frame, const sighting& seen) noexcept
{
    // Ordered comparisons, so that two values that are not numbers count as
    // equal rather than as a move.
    const bool moved = t.known && (seen.value < t.last_value || seen.value > t.last_value);
    t.known = true;
    t.last_value = seen.value;
    t.last_stamp = seen.applied_ns;
    if (!seen.automatic) {
        t = tracked{};
        t.known = true;
        t.last_value = seen.value;
        t.last_stamp = seen.applied_ns;
        return;
    }
    if (moved)
        t.refused = {};
    if (!t.pending)
        return;
    if (t.shown_frame < 0 && (seen.value < t.from || seen.value > t.from))
        t.shown_frame = frame;
    if (t.taken_frame < 0 && !seen.waiting)
        t.taken_frame = frame;
    if (t.applied_ns == 0 && seen.applied_ns > t.stamp_at_request) {
        t.applied_ns = seen.applied_ns;
        t.applied_frame = frame;
    }
    if (judged_by_capture(t, frame, seen))
        return;
    if (t.shown_frame >= 0) {
        t.pending = frame - t.shown_frame < k_settle_frames;
        return;
    }
    if (frame - t.request_frame < k_request_frames)
        return;
    // Only a request the service took, and had time to act on, counts as
    // refused: a slow service leaves a request waiting, which is no refusal.
    end_wait(t, t.taken_frame >= 0 && frame - t.taken_frame >= k_settle_frames);
}

void brightness_settling::observe(const auto_params& p) noexcept
{
    ++m_frame;
    const std::int64_t captured = p.capture_time_ns;
    observe_one(m_functions[0], m_frame,
                {p.exposure_auto != 0, double(p.exposure), p.exposure_request_waiting != 0, p.exposure_applied_ns, captured});
    observe_one(m_functions[1], m_frame,
                {p.gain_auto != 0, double(p.gain), p.gain_request_waiting != 0, p.gain_applied_ns, captured});
    observe_one(m_functions[2], m_frame,
                {p.iris_auto != 0, double(p.iris), p.iris_request_waiting != 0, p.iris_applied_ns, captured});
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
    t.stamp_at_request = t.last_stamp;
    t.applied_ns = 0;
    t.applied_frame = -1;
    t.captured_after = 0;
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

#include "image_pipeline/auto/brightness_settling.h"

#include <algorithm>
#include <cmath>

namespace auto_alg {
namespace {

// Whether a distance between a request and where the camera left the value
// shows that its values lie farther apart than its reported step: a
// request on that step lands within half a step of it.
bool beyond_half_a_step(double distance, double step) noexcept
{
    return step > 0.0 && distance > 0.5 * step * (1.0 + 1e-3);
}

} // namespace

void brightness_settling::end_wait(tracked& t, bool refused, double step) noexcept
{
    t.pending = false;
    if (!refused)
        return;
    const double reach = t.to > t.from ? t.to - t.from : t.from - t.to;
    t.learned.refused = {static_cast<std::int8_t>(t.to > t.from ? 1 : -1), reach};
    t.learned.coarser_than_reported = t.learned.coarser_than_reported || beyond_half_a_step(reach, step);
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
    end_wait(t, t.shown_frame < 0, seen.step);
    return true;
}

void brightness_settling::note_move(tracked& t, std::int64_t frame, double value, const camera_knowledge& before,
                                    double step) noexcept
{
    t.shown_frame = frame;
    const double asked = std::abs(t.to - t.from);
    const double moved = std::abs(value - t.from);
    const int way = value > t.from ? 1 : -1;
    // A camera that takes its value nearest to a request has none nearer to
    // it than the one it took: none within `moved - asked` of the request
    // on the near side, and, where a shorter request the same way was
    // rounded back, none within twice that one's reach of where it came
    // from. Where the two leave no room between the old value and the new,
    // the old is the new one's neighbour. A move back onto the neighbour
    // keeps what was known of the way between the two.
    const camera_refusal& refused = before.refused;
    const double clear = refused.direction == way ? 2.0 * refused.reach : 0.0;
    const bool same_way = (t.to > t.from ? 1 : -1) == way;
    const bool nothing_between = same_way && moved > 0.0 && 2.0 * asked - moved <= clear * (1.0 + 1e-6);
    const bool back = before.neighbour.known && t.from == before.neighbour.at && value == before.neighbour.previous;
    t.learned.neighbour = nothing_between || back ? camera_neighbour{true, value, t.from} : camera_neighbour{};
    // Where the value landed against the request tells whether the camera
    // takes the step it reports.
    const double off = std::abs(value - t.to);
    t.learned.last_move = {true, value, t.from};
    t.learned.last_move_as_asked =
        step > 0.0 ? !beyond_half_a_step(off, step) : off <= 1e-6 * std::max(1.0, std::abs(t.to));
    t.learned.coarser_than_reported = before.coarser_than_reported || beyond_half_a_step(off, step);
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
    const camera_knowledge before = t.learned;
    if (moved)
        t.learned = {{}, {}, {}, false, before.coarser_than_reported};
    if (!t.pending)
        return;
    if (t.shown_frame < 0 && (seen.value < t.from || seen.value > t.from))
        note_move(t, frame, seen.value, before, seen.step);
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
    end_wait(t, t.taken_frame >= 0 && frame - t.taken_frame >= k_settle_frames, seen.step);
}

void brightness_settling::observe(const auto_params& p) noexcept
{
    ++m_frame;
    std::array<std::int64_t, 3> shown_before{};
    for (std::size_t f = 0; f < m_functions.size(); ++f)
        shown_before[f] = m_functions[f].shown_frame;
    const std::int64_t captured = p.capture_time_ns;
    observe_one(m_functions[0], m_frame,
                {p.exposure_auto != 0, double(p.exposure), p.exposure_request_waiting != 0, p.exposure_applied_ns, captured,
                 double(p.exposure_step)});
    observe_one(m_functions[1], m_frame,
                {p.gain_auto != 0, double(p.gain), p.gain_request_waiting != 0, p.gain_applied_ns, captured,
                 double(p.gain_step)});
    observe_one(m_functions[2], m_frame,
                {p.iris_auto != 0, double(p.iris), p.iris_request_waiting != 0, p.iris_applied_ns, captured});
    // A move of one function makes the last move of the others no longer
    // the one a step back would take back.
    for (std::size_t f = 0; f < m_functions.size(); ++f) {
        if (m_functions[f].shown_frame == m_frame && shown_before[f] != m_frame)
            for (std::size_t other = 0; other < m_functions.size(); ++other)
                if (other != f)
                    m_functions[other].learned.last_move = {};
    }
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
    const bool turned = direction != m_wanted;
    m_wanted = direction;
    if (!turned)
        return;
    for (tracked& t : m_functions)
        if (t.learned.refused.direction == -direction)
            t.learned.refused = {};
}

camera_refusal brightness_settling::refusal(brightness_function f) const noexcept
{
    return m_functions[static_cast<std::size_t>(f)].learned.refused;
}

const camera_knowledge& brightness_settling::knowledge(brightness_function f) const noexcept
{
    return m_functions[static_cast<std::size_t>(f)].learned;
}

} // namespace auto_alg

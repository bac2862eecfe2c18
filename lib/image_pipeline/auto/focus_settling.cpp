#include "image_pipeline/auto/focus_settling.h"

#include <algorithm>
#include <cstdlib>

namespace auto_alg {

void focus_settling::starting(const auto_params& p) noexcept
{
    requested(p.focus, p.focus_applied_ns, p.time_ns);
    m_awaits_application = false;
}

void focus_settling::requested(std::int32_t position, std::int64_t applied_ns, std::int64_t now_ns) noexcept
{
    m_position = position;
    m_applied_before_ns = applied_ns;
    m_awaits_application = true;
    m_asked_ns = now_ns;
    m_frames = 0;
    m_frames_showing = 0;
    m_overdue = false;
    m_samples = 0;
}

bool focus_settling::shows(const auto_params& p) noexcept
{
    ++m_frames;
    if (p.focus == m_position) {
        const bool timed = p.focus_applied_ns != 0 && p.capture_time_ns != 0;
        // Compared for a change, not for order: the clock may be set back.
        const bool applied = !m_awaits_application || p.focus_applied_ns != m_applied_before_ns;
        if (!timed || (applied && p.capture_time_ns > p.focus_applied_ns))
            ++m_frames_showing;
    }
    if (m_frames_showing > k_settle_frames)
        return true;
    // In unsigned arithmetic: the times are the producer's, which a test
    // may start anywhere.
    const bool waited = p.time_ns < m_asked_ns ||
                        std::uint64_t(p.time_ns) - std::uint64_t(m_asked_ns) >= std::uint64_t{k_request_wait_ns};
    m_overdue = m_frames >= k_request_frames && waited;
    return m_overdue;
}

bool focus_settling::at_rest(std::int64_t sharpness) noexcept
{
    m_recent[0] = m_recent[1];
    m_recent[1] = m_recent[2];
    m_recent[2] = sharpness;
    ++m_samples;
    if (m_overdue || m_samples > k_travel_frames)
        return true;
    if (m_samples < 3)
        return false;
    // Within a 32nd: a moving lens changes the sharpness from frame to
    // frame, a lens at rest only by the noise of the image. Two frames may
    // agree on a lens that passes the sharpest position on its way; three
    // seldom do.
    const auto [low, high] = std::minmax({m_recent[0], m_recent[1], m_recent[2]});
    return high - low <= high / 32;
}

} // namespace auto_alg

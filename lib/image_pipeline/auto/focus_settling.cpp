#include "image_pipeline/auto/focus_settling.h"

#include <algorithm>
#include <cstdlib>

namespace auto_alg {

namespace {

// Within a 32nd: a moving lens changes the sharpness from frame to frame, a
// lens at rest only by the noise of the image.
bool agree(std::int64_t a, std::int64_t b) noexcept
{
    return std::abs(a - b) <= std::max(a, b) / 32;
}

} // namespace

void focus_settling::starting(const auto_params& p, std::int64_t sharpness) noexcept
{
    requested(p.focus, p.focus_applied_ns, p.time_ns, sharpness);
    m_awaits_application = false;
}

void focus_settling::requested(std::int32_t position, std::int64_t applied_ns, std::int64_t now_ns,
                               std::int64_t sharpness) noexcept
{
    m_position = position;
    m_before_sharpness = sharpness;
    m_applied_before_ns = applied_ns;
    m_awaits_application = true;
    m_asked_ns = now_ns;
    m_frames = 0;
    m_frames_showing = 0;
    m_overdue = false;
    m_samples = 0;
    m_moved_at = 0;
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
    std::shift_left(m_recent.begin(), m_recent.end(), 1);
    m_recent.back() = sharpness;
    ++m_samples;
    if (m_overdue)
        return true;
    const bool moved = !agree(sharpness, m_before_sharpness);
    if (m_moved_at == 0 && moved)
        m_moved_at = m_samples;
    if (m_moved_at == 0)
        return m_samples > k_unchanged_frames;
    if (m_samples - m_moved_at >= k_travel_frames)
        return true;
    if (m_samples < std::ssize(m_recent))
        return false;
    // Two frames may agree on a lens that passes the sharpest position on
    // its way, and three on one that moves slowly where the image shows
    // little contrast; four seldom do.
    const auto [low, high] = std::minmax_element(m_recent.begin(), m_recent.end());
    return agree(*low, *high) && moved;
}

} // namespace auto_alg

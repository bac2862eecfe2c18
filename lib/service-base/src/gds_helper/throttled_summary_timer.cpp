/*
 * One thread alternates between writing due summaries and sleeping until the next due time; the
 * destructor's stop request cuts the sleep short.
 */
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/throttled_summary_timer.h"

#include <algorithm>

#include "gds_helper/thread_name.h"

namespace gds_helper::log {

throttled_summary_timer::throttled_summary_timer(throttled_lines& lines)
    : m_lines(lines), m_thread([this](std::stop_token stop) { run(std::move(stop)); })
{
}

throttled_summary_timer::~throttled_summary_timer()
{
    m_thread.request_stop();
    m_thread.join();
}

void throttled_summary_timer::run(std::stop_token stop)
{
    unblock_sigbus();
    (void)set_thread_name("log-summaries");
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        m_lines.write_due();
        // On the lines' clock: a test may run them on its own.
        const auto now = m_lines.now();
        const auto due = m_lines.next_due().value_or(now + m_lines.interval());
        // A due time already past gives a negative difference, so it is held to zero.
        const auto wait = std::max(due - now, throttled_lines::clock::duration::zero());
        // The predicate stays false, so a spurious wake-up sleeps on.
        m_wake.wait_for(lock, stop, wait, [] { return false; });
    }
}

} // namespace gds_helper::log

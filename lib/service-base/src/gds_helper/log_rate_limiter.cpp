/*
 * Keeps one entry per key and moves it through its intervals. admit chooses between a full line
 * and a count; take_due hands out the counts of ended intervals and restarts or erases their
 * entries, so summaries appear only if the owner calls it, and next_due says when that is
 * worthwhile.
 */
#include "gds_helper/log_rate_limiter.h"

#include <utility>

namespace gds_helper::log {

log_rate_limiter::log_rate_limiter(clock::duration interval, now_function now)
    : m_interval(interval), m_now(std::move(now))
{
}

bool log_rate_limiter::admit(const key& k, std::size_t lines_per_interval)
{
    const auto now = m_now();
    const auto [it, added] = m_entries.try_emplace(k, entry{now, lines_per_interval, 0, 0});
    entry& e = it->second;
    // An interval that ended quietly whose end nobody took yet is over all
    // the same; one with a count waits for its summary.
    if (!added && e.counted == 0 && now - e.begun >= m_interval)
        e = entry{now, e.allowance, 0, 0};
    if (e.logged < e.allowance) {
        ++e.logged;
        return true;
    }
    ++e.counted;
    return false;
}

std::vector<log_rate_limiter::folded> log_rate_limiter::take_due()
{
    const auto now = m_now();
    std::vector<folded> due;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        entry& e = it->second;
        if (now - e.begun < m_interval) {
            ++it;
            continue;
        }
        if (e.counted == 0) {
            it = m_entries.erase(it);
            continue;
        }
        // With an interval of 10 s and an allowance of 1, occurrences at 0, 3 and 4 s give one
        // full line, and a call at 12 s returns a count of 2 over 12 s.
        due.push_back({it->first, e.counted, now - e.begun});
        // Still going on: the next interval gives only its summary.
        e = entry{now, e.allowance, e.allowance, 0};
        ++it;
    }
    return due;
}

std::vector<log_rate_limiter::folded> log_rate_limiter::take_all()
{
    const auto now = m_now();
    std::vector<folded> all;
    for (const auto& [k, e] : m_entries) {
        if (e.counted != 0)
            all.push_back({k, e.counted, now - e.begun});
    }
    m_entries.clear();
    return all;
}

std::optional<log_rate_limiter::clock::time_point> log_rate_limiter::next_due() const
{
    std::optional<clock::time_point> earliest;
    for (const auto& [k, e] : m_entries) {
        const auto end = e.begun + m_interval;
        if (!earliest || end < *earliest)
            earliest = end;
    }
    // This time can already be past, since an ended interval keeps its entry until it is taken or
    // renewed.
    return earliest;
}

} // namespace gds_helper::log

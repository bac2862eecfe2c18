#include "gds_helper/throttled_lines.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace gds_helper::log {

throttled_lines::throttled_lines(clock::duration interval, log_rate_limiter::now_function now, summary_writer write)
    : m_interval(interval), m_now(std::move(now)), m_write(std::move(write)), m_limiter(interval, m_now)
{
}

throttled_lines& throttled_lines::process()
{
    // Left to the end of the process: receive threads of connections that
    // outlive static destruction may still log through it.
    static throttled_lines* const instance = new throttled_lines();
    return *instance;
}

bool throttled_lines::admit(const throttled_site& site, std::uint64_t subject) noexcept
{
    try {
        std::vector<due_line> due;
        bool in_full = false;
        {
            std::lock_guard lock(m_mutex);
            // Ended intervals first: an occurrence past its key's end
            // belongs to the next interval, not to the count already due.
            due = take_due_locked();
            in_full = m_limiter.admit({kind_of(site), subject}, site.lines_per_interval);
            // A new key ends after every kept one, so only the first sets it.
            if (!m_next_due)
                m_next_due = m_limiter.next_due();
        }
        write(due);
        return in_full;
    } catch (const std::exception&) {
        return true;   // not counted (out of memory): written as if unbounded
    }
}

void throttled_lines::flush() noexcept
{
    try {
        std::vector<due_line> all;
        {
            std::lock_guard lock(m_mutex);
            all = named(m_limiter.take_all());
            m_next_due.reset();
        }
        write(all);
    } catch (const std::exception&) {
        // Only summaries lost.
    }
}

void throttled_lines::write_due() noexcept
{
    try {
        std::vector<due_line> due;
        {
            std::lock_guard lock(m_mutex);
            due = take_due_locked();
        }
        write(due);
    } catch (const std::exception&) {
        // Only summaries lost.
    }
}

std::optional<throttled_lines::clock::time_point> throttled_lines::next_due()
{
    std::lock_guard lock(m_mutex);
    return m_next_due;
}

std::size_t throttled_lines::site_entries()
{
    std::lock_guard lock(m_mutex);
    return std::max(m_kinds.size(), m_sites.size());
}

void throttled_lines::write_summary(const throttled_site& site, const folded& counts)
{
    const auto seconds = std::chrono::duration<double>(counts.over).count();
    if (counts.key.subject == k_no_subject) {
        BRUMO_LOG(site.level, site.category, "{} more {} in the last {:.1f} s were not logged one by one.",
                  counts.count, site.counted, seconds);
        return;
    }
    BRUMO_LOG(site.level, site.category, "{} more {} of uid {} in the last {:.1f} s were not logged one by one.",
              counts.count, site.counted, counts.key.subject, seconds);
}

unsigned throttled_lines::kind_of(const throttled_site& site)
{
    const auto [it, added] = m_kinds.try_emplace(&site, static_cast<unsigned>(m_sites.size()));
    if (added)
        m_sites.push_back(&site);
    return it->second;
}

std::vector<throttled_lines::due_line> throttled_lines::take_due_locked()
{
    if (!m_next_due || m_now() < *m_next_due)
        return {};
    auto due = named(m_limiter.take_due());
    m_next_due = m_limiter.next_due();
    return due;
}

std::vector<throttled_lines::due_line> throttled_lines::named(std::vector<folded> counts) const
{
    std::vector<due_line> lines;
    lines.reserve(counts.size());
    for (auto& c : counts)
        lines.push_back({m_sites[c.key.kind], std::move(c)});
    return lines;
}

void throttled_lines::write(const std::vector<due_line>& lines) const noexcept
{
    for (const auto& line : lines) {
        try {
            m_write(*line.site, line.counts);
        } catch (const std::exception&) {
            // Only a summary lost; the thread that had it goes on with its own work.
        }
    }
}

} // namespace gds_helper::log

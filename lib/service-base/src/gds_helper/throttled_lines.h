#pragma once
// Log lines that a peer can cause at will on threads without an event loop
// of their own (receive threads, call executors, answer senders), held to a
// rate by one log_rate_limiter behind a mutex. Occurrences are counted per
// place in the code and peer user: the first of an interval is logged in
// full, the rest only counted. The summaries due go out with the next
// throttled occurrence at any place, from the thread that has it, and from a
// throttled_summary_timer where the process keeps one (the server does), so
// that a count is written even when no later line comes; flush() writes
// what is left (the server calls it when it stops). Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "gds_helper/log.h"
#include "gds_helper/log_rate_limiter.h"

namespace gds_helper::log {

// One place in the code that writes such a line; a static object, so its
// address names the place.
struct throttled_site {
    spdlog::level::level_enum level;
    int category;
    const char* counted;   // what its summary counts: "calls of unknown global functions"
    // Lines in full per interval and user: more than one for a line that
    // also marks an ordinary event (a device opened), so that a user doing
    // it now and then sees each.
    std::size_t lines_per_interval = 1;
};

class throttled_lines {
public:
    using clock = log_rate_limiter::clock;
    using folded = log_rate_limiter::folded;
    using summary_writer = std::function<void(const throttled_site&, const folded&)>;

    // As the server's own lines of its socket (see rpc_server.h).
    static constexpr std::chrono::seconds k_interval{10};
    // The subject of a line whose peer user is not known.
    static constexpr std::uint64_t k_no_subject = ~std::uint64_t{0};

    explicit throttled_lines(clock::duration interval = k_interval, log_rate_limiter::now_function now = clock::now,
                             summary_writer write = write_summary);
    throttled_lines(const throttled_lines&) = delete;
    throttled_lines& operator=(const throttled_lines&) = delete;

    // The one the process's lines go through; never destroyed, so a thread
    // may log through it until the process ends.
    static throttled_lines& process();

    // Writes the summaries that are due, then tells whether this occurrence
    // is to be logged in full (true) or was only counted. An occurrence
    // that cannot be counted (no memory) is logged in full.
    bool admit(const throttled_site& site, std::uint64_t subject) noexcept;

    // Writes every count, due or not, and forgets every key.
    void flush() noexcept;

    // Writes the summaries that are due; what a timer calls.
    void write_due() noexcept;
    // When the earliest count falls due; nothing while no key is kept.
    std::optional<clock::time_point> next_due();
    clock::time_point now() const { return m_now(); }
    clock::duration interval() const noexcept { return m_interval; }

    // The entries of the table that names the places in the code: one per
    // place however often it writes. A test seam.
    std::size_t site_entries();

    // "<n> more <counted> of uid <u> in the last <s> s were not logged one
    // by one.", at the site's level and category.
    static void write_summary(const throttled_site& site, const folded& counts);

private:
    struct due_line {
        const throttled_site* site;
        folded counts;
    };

    // Under the mutex.
    unsigned kind_of(const throttled_site& site);
    std::vector<due_line> take_due_locked();
    std::vector<due_line> named(std::vector<folded> counts) const;
    void write(const std::vector<due_line>& lines) const noexcept;

    const clock::duration m_interval;
    const log_rate_limiter::now_function m_now;
    const summary_writer m_write;
    std::mutex m_mutex;                                   // guards the members below
    log_rate_limiter m_limiter;
    std::optional<clock::time_point> m_next_due;          // none while no key is kept
    std::map<const throttled_site*, unsigned> m_kinds;    // a kind per site, in order of first use
    std::vector<const throttled_site*> m_sites;           // indexed by kind
};

} // namespace gds_helper::log

// BRUMO_LOG for a line that a peer can cause at will: `subject` (the peer's
// user id, or throttled_lines::k_no_subject; evaluated only when the level
// is enabled) and `counted` (what the summary counts) come first, then
// BRUMO_LOG's arguments.
#define BRUMO_LOG_THROTTLED(subject, counted, lvl, category, ...) \
    BRUMO_LOG_THROTTLED_N(1, subject, counted, lvl, category, __VA_ARGS__)

// As BRUMO_LOG_THROTTLED, with `lines` in full per interval and user.
#define BRUMO_LOG_THROTTLED_N(lines, subject, counted, lvl, category, ...)                                      \
    do {                                                                                                        \
        static constexpr ::gds_helper::log::throttled_site brumo_throttled_site_{(lvl), (category), (counted),  \
                                                                                 (lines)};                      \
        if (::gds_helper::log::logger_for_level((lvl), (category)) != nullptr &&                               \
            ::gds_helper::log::throttled_lines::process().admit(brumo_throttled_site_, (subject)))              \
            BRUMO_LOG((lvl), (category), __VA_ARGS__);                                                          \
    } while (false)

#pragma once
// Holds a log line that others can cause at will to a rate. Occurrences are
// counted per key (what happened, and to whom): the first ones of an
// interval are logged in full, the rest only counted, and each count is
// handed out once its interval has ended, for one summary line. While the
// occurrences go on, every later interval gives only that summary; a key
// with an interval without any occurrence is forgotten, so its next one is
// logged in full again. The clock is a seam for tests.
// One thread at a time; the owner makes its own summaries due (a timer).
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace gds_helper::log {

class log_rate_limiter {
public:
    using clock = std::chrono::steady_clock;
    using now_function = std::function<clock::time_point()>;

    struct key {
        unsigned kind = 0;            // which line
        std::uint64_t subject = 0;    // whom it names (a user id, say)
        auto operator<=>(const key&) const = default;
    };

    // The count of occurrences that were not logged in full, over the time
    // since the key's interval began.
    struct folded {
        log_rate_limiter::key key;
        std::uint64_t count = 0;
        clock::duration over{};
    };

    explicit log_rate_limiter(clock::duration interval, now_function now = clock::now);

    // True when this occurrence is to be logged in full: one of the first
    // `lines_per_interval` of its key's interval (the allowance is fixed
    // by the key's first occurrence). False when it was only counted.
    bool admit(const key& k, std::size_t lines_per_interval = 1);

    // The counts of the intervals that have ended, one for each key that
    // has one; those keys begin a new interval without an allowance, and
    // the keys whose interval ended without any occurrence are forgotten.
    std::vector<folded> take_due();

    // Every count, due or not, and forgets every key: for the last lines
    // before the owner goes.
    std::vector<folded> take_all();

    // When the earliest interval ends; nothing when no key is kept.
    std::optional<clock::time_point> next_due() const;

    std::size_t keys() const noexcept { return m_entries.size(); }

private:
    struct entry {
        clock::time_point begun;
        std::size_t allowance = 0;   // lines in full per interval
        std::size_t logged = 0;      // in full in this interval
        std::uint64_t counted = 0;   // only counted in this interval
    };

    const clock::duration m_interval;
    const now_function m_now;
    std::map<key, entry> m_entries;
};

} // namespace gds_helper::log

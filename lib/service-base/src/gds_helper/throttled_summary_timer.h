#pragma once
// Writes the summaries of a throttled_lines once they fall due, from a thread
// of its own, so that a storm's count is written within an interval of its
// end even when no later line comes to carry it. While no count is kept it
// looks again once an interval; nothing wakes it early, so a line costs no
// more than before. The thread stops and is joined when this goes.
// Construct and destroy on one thread; the lines must outlive it.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gds_helper/throttled_lines.h"

namespace gds_helper::log {

class throttled_summary_timer {
public:
    explicit throttled_summary_timer(throttled_lines& lines = throttled_lines::process());
    throttled_summary_timer(const throttled_summary_timer&) = delete;
    throttled_summary_timer& operator=(const throttled_summary_timer&) = delete;
    ~throttled_summary_timer();

private:
    void run(std::stop_token stop);

    throttled_lines& m_lines;
    std::mutex m_mutex;                    // only for the wait
    std::condition_variable_any m_wake;    // woken by a stop request
    std::jthread m_thread;                 // last: started once the rest is there
};

} // namespace gds_helper::log

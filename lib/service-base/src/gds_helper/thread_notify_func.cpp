#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_notify_func.h"

#include <utility>

#include "gds_helper/thread_name.h"

namespace gds_helper {

thread_notify_func::~thread_notify_func()
{
    stop();
}

void thread_notify_func::start(std::function<void()> func)
{
    // Two workers would share the due mark and run func concurrently.
    stop();
    // The former worker's wake-up is spent; a run still due is kept.
    m_state.fetch_and(~k_stop_wake);
    m_worker = std::jthread([this, func = std::move(func)](std::stop_token stop) { run_worker(stop, func); });
}

void thread_notify_func::stop() noexcept
{
    if (!m_worker.joinable())
        return;
    m_worker.request_stop();
    m_worker.join();
    m_worker = std::jthread();
}

void thread_notify_func::notify() noexcept
{
    // Only the notification that makes the run due wakes: until the worker
    // takes the mark, later ones coalesce into the same run.
    if ((m_state.fetch_or(k_due) & k_due) == 0)
        m_state.notify_one();
}

void thread_notify_func::run_worker(std::stop_token stop, const std::function<void()>& func)
{
    gds_helper::unblock_sigbus();
    gds_helper::set_thread_name("notify-worker");
    const std::stop_callback wake_on_stop(stop, [this]() noexcept {
        m_state.fetch_or(k_stop_wake);
        m_state.notify_one();
    });
    for (;;) {
        m_state.wait(0);
        if (stop.stop_requested())
            return;
        // Taken before func runs: a notification from here on makes the
        // next run due, and func sees all that was published before the take.
        m_state.fetch_and(~k_due);
        func();
    }
}

} // namespace gds_helper

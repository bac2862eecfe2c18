#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_notify_func.h"

#include <utility>

#include "gds_helper/thread_name.h"

namespace gds_helper {
namespace {

// Well below the semaphore's maximum; any value >= 2 keeps the guarantee of a
// run after the last notify (at most one release is between acquire and count).
constexpr std::ptrdiff_t k_max_outstanding = 1024;

} // namespace

thread_notify_func::~thread_notify_func()
{
    stop();
}

void thread_notify_func::start(std::function<void()> func)
{
    // Two workers would share the pending count and run func concurrently.
    stop();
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
    auto outstanding = m_outstanding.load(std::memory_order_relaxed);
    do {
        if (outstanding >= k_max_outstanding)
            return; // a run is still due, which covers this notification
    } while (!m_outstanding.compare_exchange_weak(outstanding, outstanding + 1, std::memory_order_relaxed));
    m_pending.release();
}

void thread_notify_func::release_one() noexcept
{
    m_outstanding.fetch_add(1, std::memory_order_relaxed);
    m_pending.release();
}

bool thread_notify_func::try_take_one() noexcept
{
    if (!m_pending.try_acquire())
        return false;
    m_outstanding.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void thread_notify_func::take_one() noexcept
{
    m_pending.acquire();
    m_outstanding.fetch_sub(1, std::memory_order_relaxed);
}

void thread_notify_func::run_worker(std::stop_token stop, const std::function<void()>& func)
{
    gds_helper::unblock_sigbus();
    gds_helper::set_thread_name("notify-worker");
    // Wakes a worker blocked in take_one(). When the worker is inside func the
    // release stays pending and the next start() runs func once for it.
    const std::stop_callback wake_on_stop(stop, [this]() noexcept { release_one(); });
    while (!stop.stop_requested()) {
        take_one();
        if (stop.stop_requested())
            return;
        while (try_take_one()) {
        }
        func();
    }
}

} // namespace gds_helper

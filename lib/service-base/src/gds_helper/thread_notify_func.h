#pragma once
// A worker thread that runs one function again each time it is notified.
// Notifications coalesce: any number of them between two runs cause one run,
// one that arrives while the function runs causes exactly one more run, and
// there is always at least one run after the last notify().
// notify() is thread-safe and never blocks; start() and stop() are called by
// the owner only, never concurrently with each other or from inside F.
#include <atomic>
#include <cstddef>
#include <functional>
#include <semaphore>
#include <stop_token>
#include <thread>

namespace gds_helper {

class thread_notify_func {
public:
    thread_notify_func() = default;
    thread_notify_func(const thread_notify_func&) = delete;
    thread_notify_func& operator=(const thread_notify_func&) = delete;
    ~thread_notify_func();

    // Starts a worker that runs func for notifications. A worker still running
    // is stopped and joined first. Notifications given while no worker ran
    // are kept, so func then runs once right after the start.
    // func runs on the worker thread only and must not throw.
    void start(std::function<void()> func);

    // Requests stop and joins the worker; func is not called once the worker
    // has seen the request. Nothing happens when no worker runs.
    void stop() noexcept;

    void notify() noexcept;

private:
    void release_one() noexcept;
    bool try_take_one() noexcept;
    void take_one() noexcept;
    void run_worker(std::stop_token stop, const std::function<void()>& func);

    std::counting_semaphore<> m_pending{0};
    // Releases not yet acquired (always >= the semaphore's count). notify()
    // stops adding at a bound, since further ones would coalesce anyway and
    // an unbounded flood would overflow the semaphore's counter.
    std::atomic<std::ptrdiff_t> m_outstanding{0};
    std::jthread m_worker; // last: stopped and joined before the count dies
};

} // namespace gds_helper

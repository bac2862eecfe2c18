#pragma once
// A worker thread that runs one function again each time it is notified.
// Notifications coalesce: any number of them between two runs cause one run,
// one that arrives while the function runs causes exactly one more run, and
// there is always at least one run after the last notify().
// notify() is thread-safe and never blocks; start() and stop() are called by
// the owner only, never concurrently with each other or from inside F.
#include <atomic>
#include <cstdint>
#include <functional>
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
    void run_worker(std::stop_token stop, const std::function<void()>& func);

    // k_due: a run is due (any number of notifications since the worker last
    // took it); k_stop_wake: a stop request woke the worker. The worker waits
    // for the word to leave 0 and clears k_due in one step before each run:
    // nothing to drain, so notifications that keep coming while it waits for
    // the CPU cannot hold it back from the run.
    static constexpr std::uint32_t k_due = 1;
    static constexpr std::uint32_t k_stop_wake = 2;
    std::atomic<std::uint32_t> m_state{0};
    std::jthread m_worker; // last: stopped and joined before the state dies
};

} // namespace gds_helper

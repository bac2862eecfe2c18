#pragma once
// How long one waiting side of a channel looks for a post before it sleeps,
// learnt from its own recent waits. Spinning pays only while the peer runs
// on another CPU and answers within a few microseconds; when the CPUs are
// oversubscribed the spinner takes the CPU from the very thread it waits
// for. So the budget follows the recent spins that caught their post (about
// twice their time), a run of spins that missed turns spinning off, and it
// comes back only after a run of sleeping waits that ended so soon that a
// spin would have caught them. Each time spinning fails again right after
// coming back, the run it takes to come back doubles.
//
// Thread-safe: the threads waiting on one semaphore share one; concurrent
// updates may blur the history, never corrupt it.
#include <atomic>
#include <chrono>
#include <cstdint>

#include <semaphore.h>

#include "gds_helper/mapping_guard.h"
#include "gds_helper/semaphore_ops.h"

namespace ipc_rpc::impl {

// Told by a wait right before it puts its thread to sleep, after any spin:
// work that matters only when the thread really sleeps is done there.
class before_sleep {
public:
    virtual void about_to_sleep() noexcept = 0;

protected:
    ~before_sleep() = default;
};

class adaptive_spin {
public:
    using duration = std::chrono::nanoseconds;

    static constexpr duration k_longest_spin{20'000};
    static constexpr duration k_shortest_spin{1'000};
    static constexpr std::uint32_t k_misses_before_sleeping = 4;
    static constexpr std::uint32_t k_first_resume_run = 8;
    static constexpr std::uint32_t k_longest_resume_run = 1024;

    // Takes one post of the semaphore: at once when one is there, else after
    // spinning for the budget, else by sleeping. A signal does not end the
    // wait; false only when the semaphore fails or its page, watched by
    // `guard`, broke. `hook`, when given, is told before the thread sleeps.
    bool wait(sem_t* semaphore, before_sleep* hook = nullptr,
              const gds_helper::mapping_guard* guard = nullptr) noexcept;
    // The same, sleeping at most until `deadline` on the steady clock, and
    // telling a wait that ran out (timed_out) apart from a semaphore that
    // failed or broke (fault).
    gds_helper::semaphore_ops::wait_result wait_until(sem_t* semaphore,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      before_sleep* hook = nullptr,
                                                      const gds_helper::mapping_guard* guard = nullptr) noexcept;

    // How long the next wait spins; zero: it sleeps at once.
    duration budget() const noexcept;
    bool spinning() const noexcept { return budget() > duration::zero(); }

    // A spin found the post after `spun`.
    void spin_caught(duration spun) noexcept;
    // A spin used its whole budget without finding a post.
    void spin_missed() noexcept;
    // With spinning off, a wait slept for `waited` before its post came.
    void slept_without_spin(duration waited) noexcept;

private:
    // Recent successful spin time, smoothed; starts so that the first waits
    // spin the longest budget.
    std::atomic<std::int64_t> m_recent_catch_ns{k_longest_spin.count() / 2};
    std::atomic<std::uint32_t> m_misses{0};
    std::atomic<std::uint32_t> m_short_sleeps{0};
    std::atomic<std::uint32_t> m_resume_run{k_first_resume_run};
    // Spinning came back and has not caught a post since.
    std::atomic<bool> m_on_trial{false};
};

} // namespace ipc_rpc::impl

#include "ipc_rpc/impl/adaptive_spin.h"

#include <algorithm>

#include "gds_helper/semaphore_ops.h"

namespace ipc_rpc::impl {
namespace {

// New samples weigh a quarter: a few waits move the budget, one odd wait
// does not.
std::int64_t smoothed(std::int64_t recent, std::int64_t sample) noexcept
{
    return (recent * 3 + sample) / 4;
}

void pause_briefly() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool spin_until(sem_t* semaphore, std::chrono::steady_clock::time_point deadline) noexcept
{
    constexpr int k_tries_per_clock_read = 32;
    do {
        for (int i = 0; i < k_tries_per_clock_read; ++i) {
            if (gds_helper::semaphore_ops::try_take(semaphore))
                return true;
            pause_briefly();
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

using gds_helper::semaphore_ops::wait_result;

wait_result sleep_for_post(sem_t* semaphore, std::chrono::steady_clock::time_point deadline,
                           const gds_helper::mapping_guard* guard) noexcept
{
    if (deadline == std::chrono::steady_clock::time_point::max())
        return gds_helper::semaphore_ops::take(semaphore, guard);
    return gds_helper::semaphore_ops::take_until(semaphore, deadline, guard);
}

} // namespace

// Putting a thread to sleep and waking it costs several microseconds, tens
// on a virtual machine, while a peer running on its own CPU answers within a
// few: a short look before sleeping pays as long as it finds the post. A post
// already there teaches nothing.
bool adaptive_spin::wait(sem_t* semaphore, before_sleep* hook, const gds_helper::mapping_guard* guard) noexcept
{
    return wait_until(semaphore, std::chrono::steady_clock::time_point::max(), hook, guard) == wait_result::posted;
}

wait_result adaptive_spin::wait_until(sem_t* semaphore, std::chrono::steady_clock::time_point deadline,
                                      before_sleep* hook, const gds_helper::mapping_guard* guard) noexcept
{
    if (gds_helper::semaphore_ops::try_take(semaphore))
        return wait_result::posted;
    const auto spin = budget();
    const auto start = std::chrono::steady_clock::now();
    if (spin > duration::zero()) {
        if (spin_until(semaphore, start + spin)) {
            spin_caught(std::chrono::steady_clock::now() - start);
            return wait_result::posted;
        }
        spin_missed();
        if (hook != nullptr)
            hook->about_to_sleep();
        return sleep_for_post(semaphore, deadline, guard);
    }
    if (hook != nullptr)
        hook->about_to_sleep();
    const wait_result result = sleep_for_post(semaphore, deadline, guard);
    if (result == wait_result::posted)
        slept_without_spin(std::chrono::steady_clock::now() - start);
    return result;
}

adaptive_spin::duration adaptive_spin::budget() const noexcept
{
    if (m_misses.load(std::memory_order_relaxed) >= k_misses_before_sleeping)
        return duration::zero();
    const std::int64_t twice = 2 * m_recent_catch_ns.load(std::memory_order_relaxed);
    return std::clamp(duration(twice), k_shortest_spin, k_longest_spin);
}

void adaptive_spin::spin_caught(duration spun) noexcept
{
    const std::int64_t recent = m_recent_catch_ns.load(std::memory_order_relaxed);
    m_recent_catch_ns.store(smoothed(recent, std::max<std::int64_t>(spun.count(), 0)), std::memory_order_relaxed);
    m_misses.store(0, std::memory_order_relaxed);
    if (m_on_trial.exchange(false, std::memory_order_relaxed))
        m_resume_run.store(k_first_resume_run, std::memory_order_relaxed);
}

void adaptive_spin::spin_missed() noexcept
{
    if (m_misses.fetch_add(1, std::memory_order_relaxed) + 1 != k_misses_before_sleeping)
        return;
    m_short_sleeps.store(0, std::memory_order_relaxed);
    // Spinning failed again without one catch since it came back: the
    // evidence it takes to come back doubles.
    if (m_on_trial.exchange(false, std::memory_order_relaxed)) {
        const std::uint32_t run = m_resume_run.load(std::memory_order_relaxed);
        m_resume_run.store(std::min(run * 2, k_longest_resume_run), std::memory_order_relaxed);
    }
}

void adaptive_spin::slept_without_spin(duration waited) noexcept
{
    if (waited >= k_longest_spin) {
        m_short_sleeps.store(0, std::memory_order_relaxed);
        return;
    }
    // Slept, though a spin would have caught the post: what the spin would
    // have taken, at most.
    const std::int64_t recent = m_recent_catch_ns.load(std::memory_order_relaxed);
    m_recent_catch_ns.store(smoothed(recent, waited.count()), std::memory_order_relaxed);
    if (m_short_sleeps.fetch_add(1, std::memory_order_relaxed) + 1 < m_resume_run.load(std::memory_order_relaxed))
        return;
    m_short_sleeps.store(0, std::memory_order_relaxed);
    m_on_trial.store(true, std::memory_order_relaxed);
    m_misses.store(0, std::memory_order_relaxed);
}

} // namespace ipc_rpc::impl

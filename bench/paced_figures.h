#pragma once
// Work made at a steady rate, as a camera stream makes it: one period's work,
// then a sleep until the next tick. Each piece of work then finds the threads
// that serve it asleep, so what it costs is dominated by waking them, which
// back-to-back work never shows. The figures are per piece of work, over
// every thread of both processes involved: CPU time and the times a thread
// left the CPU (voluntary and involuntary context switches; each costs a
// wake-up), less the pacing sleeps of the thread that makes the work.
#include <cerrno>
#include <chrono>
#include <ctime>

#include <sys/types.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "thread_sleeps.h"

namespace bench_support {

// Sleeps until the next tick of a fixed period counted from its making; a
// tick already missed is not slept for, and the ticks go on from now.
class pacer {
public:
    explicit pacer(std::chrono::nanoseconds period) noexcept
        : m_period(period), m_next(std::chrono::steady_clock::now() + period)
    {
    }

    // True when it slept (one voluntary context switch of this thread).
    bool sleep_until_next_tick() noexcept
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= m_next) {
            m_next = now + m_period;
            return false;
        }
        const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(m_next.time_since_epoch());
        timespec until{};
        until.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
        until.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
        m_next += m_period;
        // steady_clock is CLOCK_MONOTONIC on Linux.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        return true;
    }

private:
    std::chrono::nanoseconds m_period;
    std::chrono::steady_clock::time_point m_next;
};

// Totals of this process and of a peer from before the paced loop, reported
// per piece of work afterwards: *_cpu_us_per_call and *_wakeups_per_call for
// this process ("self"), the peer and both together, and sleeps_per_call,
// the voluntary part of the wake-ups.
class paced_figures {
public:
    explicit paced_figures(pid_t peer) : m_peer(peer), m_self_before(threads_of(::getpid())), m_peer_before(threads_of(peer))
    {
    }

    void count_pacing_sleep(bool slept) noexcept { m_pacing_sleeps += slept ? 1 : 0; }

    void report(benchmark::State& state, double calls) const
    {
        if (calls <= 0)
            return;
        const thread_totals self = threads_of(::getpid());
        const thread_totals peer = threads_of(m_peer);
        const double self_cpu = static_cast<double>(self.cpu_ns - m_self_before.cpu_ns) / 1e3 / calls;
        const double peer_cpu = static_cast<double>(peer.cpu_ns - m_peer_before.cpu_ns) / 1e3 / calls;
        const double self_wakeups =
            static_cast<double>(self.switches() - m_self_before.switches() - m_pacing_sleeps) / calls;
        const double peer_wakeups = static_cast<double>(peer.switches() - m_peer_before.switches()) / calls;
        state.counters["cpu_us_per_call"] = self_cpu + peer_cpu;
        state.counters["self_cpu_us_per_call"] = self_cpu;
        state.counters["peer_cpu_us_per_call"] = peer_cpu;
        state.counters["wakeups_per_call"] = self_wakeups + peer_wakeups;
        state.counters["self_wakeups_per_call"] = self_wakeups;
        state.counters["peer_wakeups_per_call"] = peer_wakeups;
        // Voluntary alone: the sleeps the code chose, without preemption by
        // whatever else the machine runs.
        state.counters["sleeps_per_call"] =
            static_cast<double>(self.sleeps - m_self_before.sleeps - m_pacing_sleeps + peer.sleeps - m_peer_before.sleeps) /
            calls;
    }

private:
    pid_t m_peer;
    thread_totals m_self_before;
    thread_totals m_peer_before;
    long m_pacing_sleeps = 0;
};

} // namespace bench_support

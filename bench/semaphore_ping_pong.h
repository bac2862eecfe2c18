#pragma once
// The floor of the call path's design: two processes handing a turn back and
// forth through a pair of process-shared POSIX semaphores. Shared by the
// benchmarks that compare a round trip with it in the same run. Each side
// waits for its turn in the way the Wait type gives: plain sleeping by
// default, or the channel's own spin-then-sleep wait.
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "paced_figures.h"

namespace bench_support {

// Forks a child that runs body and exits with its result; the destructor
// waits for it (the body must end on its own once the parent is done).
class forked_child {
public:
    template <class F>
    explicit forked_child(F&& body)
    {
        m_pid = ::fork();
        if (m_pid == 0)
            ::_exit(body());
    }
    forked_child(const forked_child&) = delete;
    forked_child& operator=(const forked_child&) = delete;
    ~forked_child()
    {
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }
    bool started() const noexcept { return m_pid > 0; }
    pid_t pid() const noexcept { return m_pid; }

private:
    pid_t m_pid = -1;
};

// CPU time a process has used so far, in nanoseconds; 0 when unreadable.
inline double process_cpu_ns(pid_t pid) noexcept
{
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != ::getpid() && ::clock_getcpuclockid(pid, &clock) != 0)
        return 0;
    timespec now{};
    if (::clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// CPU time per iteration of this process and of a peer, from a start taken
// before the timed loop: spinning trades CPU for latency, so both are shown
// beside the wall time.
class cpu_per_iteration {
public:
    explicit cpu_per_iteration(pid_t peer) noexcept
        : m_peer(peer), m_self_start(process_cpu_ns(::getpid())), m_peer_start(process_cpu_ns(peer))
    {
    }

    void report(benchmark::State& state) const
    {
        const double iterations = static_cast<double>(state.iterations());
        if (iterations == 0)
            return;
        state.counters["cpu_us_self"] = (process_cpu_ns(::getpid()) - m_self_start) / 1e3 / iterations;
        state.counters["cpu_us_peer"] = (process_cpu_ns(m_peer) - m_peer_start) / 1e3 / iterations;
    }

private:
    pid_t m_peer;
    double m_self_start;
    double m_peer_start;
};

struct sleeping_wait {
    bool wait(sem_t* semaphore) noexcept
    {
        while (::sem_wait(semaphore) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
};

struct ping_pong {
    sem_t ping;
    sem_t pong;
    int stop;
};

// The pair of semaphores in memory shared with a forked child, which answers
// every ping with a pong, waiting the way Wait gives, until the parent is done.
// Wait is constructed before the fork: each process then keeps its own.
template <class Wait = sleeping_wait>
class ping_pong_peer {
public:
    ping_pong_peer()
    {
        void* memory = ::mmap(nullptr, sizeof(ping_pong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return;
        m_shared = static_cast<ping_pong*>(memory);
        ::sem_init(&m_shared->ping, 1, 0);
        ::sem_init(&m_shared->pong, 1, 0);
        m_shared->stop = 0;
        m_child.emplace([shared = m_shared, this] {
            for (;;) {
                m_turn.wait(&shared->ping);
                if (__atomic_load_n(&shared->stop, __ATOMIC_ACQUIRE) != 0)
                    return 0;
                ::sem_post(&shared->pong);
            }
        });
    }
    ping_pong_peer(const ping_pong_peer&) = delete;
    ping_pong_peer& operator=(const ping_pong_peer&) = delete;
    ~ping_pong_peer()
    {
        if (m_shared == nullptr)
            return;
        if (m_child && m_child->started()) {
            __atomic_store_n(&m_shared->stop, 1, __ATOMIC_RELEASE);
            ::sem_post(&m_shared->ping);
        }
        m_child.reset();   // waits for the child
        ::sem_destroy(&m_shared->ping);
        ::sem_destroy(&m_shared->pong);
        ::munmap(m_shared, sizeof(ping_pong));
    }

    bool ok() const noexcept { return m_child && m_child->started(); }
    pid_t pid() const noexcept { return m_child ? m_child->pid() : -1; }

    // One round trip: the child's turn and back.
    void round_trip() noexcept
    {
        ::sem_post(&m_shared->ping);
        m_turn.wait(&m_shared->pong);
    }

private:
    Wait m_turn;
    ping_pong* m_shared = nullptr;
    std::optional<forked_child> m_child;
};

template <class Wait = sleeping_wait>
void semaphore_ping_pong(benchmark::State& state)
{
    ping_pong_peer<Wait> peer;
    if (!peer.ok()) {
        state.SkipWithError("mmap or fork failed");
        return;
    }
    const cpu_per_iteration cpu(peer.pid());
    for (auto _ : state)
        peer.round_trip();
    state.SetItemsProcessed(state.iterations());
    cpu.report(state);
}

// The floor of a paced call: `rounds` round trips each period, with both
// sides asleep in between. An iteration is one period; its time is that of
// its round trips alone, without the pacing sleep.
inline void paced_semaphore_ping_pong(benchmark::State& state, std::chrono::nanoseconds period, int rounds)
{
    ping_pong_peer<> peer;
    if (!peer.ok()) {
        state.SkipWithError("mmap or fork failed");
        return;
    }
    for (int i = 0; i < 20; ++i)
        peer.round_trip();
    pacer pace(period);
    paced_figures figures(peer.pid());
    for (auto _ : state) {
        figures.count_pacing_sleep(pace.sleep_until_next_tick());
        const auto begun = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            peer.round_trip();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    figures.report(state, static_cast<double>(state.iterations()) * rounds);
}
} // namespace bench_support

#pragma once
// The floor of the call path's design: two processes handing a turn back and
// forth through a pair of process-shared POSIX semaphores. Shared by the
// benchmarks that compare a round trip with it in the same run. Each side
// waits for its turn in the way the Wait type gives: plain sleeping by
// default, or the channel's own spin-then-sleep wait.
#include <cerrno>
#include <ctime>

#include <semaphore.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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

// Wait is constructed before the fork: each process then keeps its own.
template <class Wait = sleeping_wait>
void semaphore_ping_pong(benchmark::State& state)
{
    void* memory = ::mmap(nullptr, sizeof(ping_pong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        state.SkipWithError("mmap failed");
        return;
    }
    auto* shared = static_cast<ping_pong*>(memory);
    ::sem_init(&shared->ping, 1, 0);
    ::sem_init(&shared->pong, 1, 0);
    shared->stop = 0;
    {
        Wait turn;
        forked_child child([shared, &turn] {
            for (;;) {
                turn.wait(&shared->ping);
                if (__atomic_load_n(&shared->stop, __ATOMIC_ACQUIRE) != 0)
                    return 0;
                ::sem_post(&shared->pong);
            }
        });
        if (child.started()) {
            const cpu_per_iteration cpu(child.pid());
            for (auto _ : state) {
                ::sem_post(&shared->ping);
                turn.wait(&shared->pong);
            }
            state.SetItemsProcessed(state.iterations());
            cpu.report(state);
        } else {
            state.SkipWithError("fork failed");
        }
        __atomic_store_n(&shared->stop, 1, __ATOMIC_RELEASE);
        ::sem_post(&shared->ping);
    }
    ::sem_destroy(&shared->ping);
    ::sem_destroy(&shared->pong);
    ::munmap(memory, sizeof(ping_pong));
}
} // namespace bench_support

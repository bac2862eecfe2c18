#pragma once
// The floor of the call path's design: two processes handing a turn back and
// forth through a pair of process-shared POSIX semaphores. Shared by the
// benchmarks that compare a round trip with it in the same run.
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

private:
    pid_t m_pid = -1;
};

struct ping_pong {
    sem_t ping;
    sem_t pong;
    int stop;
};

inline void semaphore_ping_pong(benchmark::State& state)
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
        forked_child child([shared] {
            for (;;) {
                ::sem_wait(&shared->ping);
                if (__atomic_load_n(&shared->stop, __ATOMIC_ACQUIRE) != 0)
                    return 0;
                ::sem_post(&shared->pong);
            }
        });
        if (child.started()) {
            for (auto _ : state) {
                ::sem_post(&shared->ping);
                ::sem_wait(&shared->pong);
            }
            state.SetItemsProcessed(state.iterations());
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

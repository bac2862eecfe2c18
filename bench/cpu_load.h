#pragma once
// The load conditions a call path is measured under, started and stopped by
// the benchmark itself so that its figures do not depend on outside work:
// an idle machine; every online CPU oversubscribed with four busy-looping
// threads (unpinned, or everything pinned to two CPUs); and client, service
// and one busy loop sharing a single CPU. The busy loops run in a forked
// process of their own, so they never count as the client's CPU time.
#include <csignal>
#include <cstddef>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench_support {

enum class load_condition { idle, oversubscribed, oversubscribed_two_cpus, one_cpu };

// The first `count` CPUs this thread may run on; all of them for 0.
inline cpu_set_t allowed_cpus(std::size_t count = 0)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof(allowed), &allowed);
    if (count == 0)
        return allowed;
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE && static_cast<std::size_t>(CPU_COUNT(&first)) < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            CPU_SET(cpu, &first);
    }
    return first;
}

// For the lifetime of the object: this thread, and every process it forks
// and thread it starts meanwhile, runs on the condition's CPUs beside the
// condition's busy loops. Make it before forking the server, so the server
// inherits the CPUs.
class load_scope {
public:
    explicit load_scope(load_condition condition)
    {
        ::sched_getaffinity(0, sizeof(m_previous), &m_previous);
        if (condition == load_condition::idle)
            return;
        const std::size_t pinned = condition == load_condition::one_cpu                  ? 1
                                   : condition == load_condition::oversubscribed_two_cpus ? 2
                                                                                          : 0;
        const cpu_set_t cpus = allowed_cpus(pinned);
        ::sched_setaffinity(0, sizeof(cpus), &cpus);
        const int loops = condition == load_condition::one_cpu ? 1 : 4 * CPU_COUNT(&cpus);
        m_load = ::fork();
        if (m_load == 0)
            busy_loops(loops);
        m_failed = m_load < 0;
    }
    load_scope(const load_scope&) = delete;
    load_scope& operator=(const load_scope&) = delete;
    ~load_scope()
    {
        if (m_load > 0) {
            ::kill(m_load, SIGKILL);
            ::waitpid(m_load, nullptr, 0);
        }
        ::sched_setaffinity(0, sizeof(m_previous), &m_previous);
    }

    bool ok() const noexcept { return !m_failed; }

private:
    [[noreturn]] static void busy_loops(int count)
    {
        // Each loop counts in a variable of its own stack: CPU load
        // without memory traffic between the loops.
        std::vector<std::jthread> loops;
        for (int i = 0; i < count; ++i)
            loops.emplace_back([] {
                volatile unsigned counter = 0;
                for (;;)
                    counter = counter + 1;
            });
        for (;;)
            ::pause();
    }

    cpu_set_t m_previous{};
    pid_t m_load = -1;
    bool m_failed = false;
};

} // namespace bench_support

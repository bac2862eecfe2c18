#pragma once
// Moves every thread of this process, not only the calling one, to a set of
// CPUs for the lifetime of the object, as taskset -a or a shrinking cpuset
// does to a running application, and gives each thread its own mask back
// afterwards. Threads started meanwhile inherit the set from their creator.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/types.h>

namespace bench_support {

// The last `count` CPUs this thread may run on (all of them when it may run
// on fewer): away from CPU 0, which takes most of the machine's interrupts.
inline cpu_set_t last_allowed_cpus(std::size_t count)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof(allowed), &allowed);
    cpu_set_t last;
    CPU_ZERO(&last);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && static_cast<std::size_t>(CPU_COUNT(&last)) < count; --cpu) {
        if (CPU_ISSET(cpu, &allowed))
            CPU_SET(cpu, &last);
    }
    return last;
}

class process_affinity_scope {
public:
    explicit process_affinity_scope(const cpu_set_t& cpus)
    {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            cpu_set_t previous;
            if (::sched_getaffinity(tid, sizeof(previous), &previous) != 0)
                continue; // the thread has ended
            if (::sched_setaffinity(tid, sizeof(cpus), &cpus) != 0) {
                m_failed = true;
                continue;
            }
            m_previous.emplace_back(tid, previous);
        }
        m_failed = m_failed || ec || m_previous.empty();
    }
    process_affinity_scope(const process_affinity_scope&) = delete;
    process_affinity_scope& operator=(const process_affinity_scope&) = delete;
    ~process_affinity_scope()
    {
        for (const auto& [tid, previous] : m_previous)
            ::sched_setaffinity(tid, sizeof(previous), &previous); // fails only for a thread that has ended
    }

    bool ok() const noexcept { return !m_failed; }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> m_previous;
    bool m_failed = false;
};

} // namespace bench_support

#pragma once
// Runs a test's threads on fewer CPUs than the machine has.
#include <sched.h>

namespace {

// This thread, and every thread it starts meanwhile, runs on the first
// `count` CPUs it may use.
class cpu_pinning {
public:
    explicit cpu_pinning(int count)
    {
        ::sched_getaffinity(0, sizeof(m_previous), &m_previous);
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&pinned) < count; ++cpu) {
            if (CPU_ISSET(cpu, &m_previous))
                CPU_SET(cpu, &pinned);
        }
        ::sched_setaffinity(0, sizeof(pinned), &pinned);
    }
    cpu_pinning(const cpu_pinning&) = delete;
    cpu_pinning& operator=(const cpu_pinning&) = delete;
    ~cpu_pinning() { ::sched_setaffinity(0, sizeof(m_previous), &m_previous); }

private:
    cpu_set_t m_previous{};
};

} // namespace

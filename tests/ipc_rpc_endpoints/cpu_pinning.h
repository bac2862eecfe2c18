#pragma once
// Runs a test's threads on fewer CPUs than the machine has.
#include <sched.h>
#include <unistd.h>

namespace {

// This thread, and every thread it starts meanwhile, runs on `count` of the
// CPUs it may use. Which ones follows from the process id: copies of a test
// program run at once spread over the machine instead of all crowding onto
// its first CPUs, where each would get a fraction of the two it asked for.
class cpu_pinning {
public:
    explicit cpu_pinning(int count)
    {
        ::sched_getaffinity(0, sizeof(m_previous), &m_previous);
        const int allowed = CPU_COUNT(&m_previous);
        if (allowed <= 0)
            return;
        const int first = static_cast<int>(::getpid() % allowed);
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        // Two rounds over the allowed CPUs: the first skips those before `first`.
        int seen = 0;
        for (int round = 0; round < 2 && CPU_COUNT(&pinned) < count; ++round) {
            for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&pinned) < count; ++cpu) {
                if (!CPU_ISSET(cpu, &m_previous))
                    continue;
                if (round == 0 && seen++ < first)
                    continue;
                CPU_SET(cpu, &pinned);
            }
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

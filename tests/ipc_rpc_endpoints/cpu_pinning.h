#pragma once
// Runs a test's threads on fewer CPUs than the machine has.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include "endpoint_fixtures.h"
#include "support/cpu_claims_folder.h"

namespace {

// This thread, and every thread and process it starts meanwhile, runs on
// `count` of the CPUs it may use, and has them to itself among the tests
// of this user that pin this way: each CPU is claimed by a lock on a file of
// its own in a folder of the temp folder that only this user may use
// (support/cpu_claims_folder.h, which copies under brumo_test_isolated
// share too), held while the pinning lasts. Copies of a test program run at
// once take turns for CPUs instead of piling onto the same ones, where each
// would get a fraction of what it asked for, a load its bounds were not
// made for. Which
// free CPUs a copy takes first follows from its process id. When none come
// free in time, or the folder is not this user's alone (another user may
// have put it there, to hold its locks or to have files made where it
// chose), it shares the CPUs its process id points at.
class cpu_pinning {
public:
    // Long enough for the other copies' pinned tests to end, one after
    // another, when a machine with two CPUs runs eight copies.
    static constexpr std::chrono::seconds k_claim_wait{180};

    explicit cpu_pinning(int count)
    {
        ::sched_getaffinity(0, sizeof(m_previous), &m_previous);
        std::vector<int> allowed;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &m_previous))
                allowed.push_back(cpu);
        if (allowed.empty() || count <= 0)
            return;
        const std::size_t wanted = std::min(static_cast<std::size_t>(count), allowed.size());
        const std::size_t first = static_cast<std::size_t>(::getpid()) % allowed.size();
        cpu_set_t pinned;
        if (!claim(allowed, wanted, first, pinned))
            pinned = in_turn(allowed, wanted, first);
        ::sched_setaffinity(0, sizeof(pinned), &pinned);
    }
    cpu_pinning(const cpu_pinning&) = delete;
    cpu_pinning& operator=(const cpu_pinning&) = delete;
    // The claims go with their descriptors, once processes started
    // meanwhile have closed their copies too.
    ~cpu_pinning() { ::sched_setaffinity(0, sizeof(m_previous), &m_previous); }

private:
    enum class lock_result { claimed, taken, unusable };

    // Tries again until every wanted CPU was free at once; false when the
    // wait ran out or the lock files cannot be used.
    bool claim(const std::vector<int>& allowed, std::size_t wanted, std::size_t first, cpu_set_t& pinned)
    {
        const auto folder = test_support::cpu_claims_folder::open();
        if (!folder)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + k_claim_wait;
        for (unsigned round = 0;; ++round) {
            switch (try_claim(folder, allowed, wanted, first, pinned)) {
            case lock_result::claimed:
                return true;
            case lock_result::unusable:
                return false;
            case lock_result::taken:
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Apart in time, so that two copies that each hold a CPU the
            // other wants do not let go and grab again in step.
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + 10 * ((::getpid() + round) % 5)));
        }
    }

    lock_result try_claim(const test_support::cpu_claims_folder& folder, const std::vector<int>& allowed, std::size_t wanted,
                          std::size_t first, cpu_set_t& pinned)
    {
        m_claims.clear();
        CPU_ZERO(&pinned);
        for (std::size_t i = 0; i < allowed.size() && m_claims.size() < wanted; ++i) {
            const int cpu = allowed[(first + i) % allowed.size()];
            plain_fd lock;
            const auto result = lock_cpu(folder, cpu, lock);
            if (result == lock_result::unusable) {
                m_claims.clear();
                return result;
            }
            if (result == lock_result::taken)
                continue;
            m_claims.push_back(std::move(lock));
            CPU_SET(cpu, &pinned);
        }
        if (m_claims.size() == wanted)
            return lock_result::claimed;
        m_claims.clear();
        return lock_result::taken;
    }

    static lock_result lock_cpu(const test_support::cpu_claims_folder& folder, int cpu, plain_fd& lock)
    {
        const auto name = "cpu-" + std::to_string(cpu);
        lock.reset(::openat(folder.fd(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock)
            return lock_result::unusable;
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return lock_result::claimed;
        return errno == EWOULDBLOCK ? lock_result::taken : lock_result::unusable;
    }

    // `wanted` CPUs from the allowed ones, the first at `first`.
    static cpu_set_t in_turn(const std::vector<int>& allowed, std::size_t wanted, std::size_t first)
    {
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        for (std::size_t i = 0; i < wanted; ++i)
            CPU_SET(allowed[(first + i) % allowed.size()], &pinned);
        return pinned;
    }

    cpu_set_t m_previous{};
    std::vector<plain_fd> m_claims;   // one locked file per CPU claimed
};

} // namespace

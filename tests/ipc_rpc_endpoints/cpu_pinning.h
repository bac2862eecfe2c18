#pragma once
// Runs a test's threads on fewer CPUs than the machine has.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "endpoint_fixtures.h"

namespace {

// This thread, and every thread and process it starts meanwhile, runs on
// `count` of the CPUs it may use, and has them to itself among the tests
// of this user that pin this way: each CPU is claimed by a lock on a file of
// its own in a folder of the temp folder that only this user may use, held
// while the pinning lasts. Copies of a test program run at once take turns
// for CPUs instead of piling onto the same ones, where each would get a
// fraction of what it asked for, a load its bounds were not made for. Which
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

    // Per user: a folder all users share would let one of them hold every
    // claim, or put a link where the folder goes. Empty when there is no
    // temp folder.
    static std::filesystem::path lock_folder()
    {
        std::error_code ec;
        const auto temp = std::filesystem::temp_directory_path(ec);
        return ec ? std::filesystem::path() : temp / ("brumo-test-cpus-" + std::to_string(::geteuid()));
    }

    // The folder made or found, when it is this user's and no one else may
    // write in it; nothing inside another user's folder or a link's target
    // is made or opened.
    static plain_fd open_lock_folder(const std::filesystem::path& folder)
    {
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return plain_fd();
        plain_fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!dir || ::fstat(dir.get(), &st) != 0)
            return plain_fd();
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return plain_fd();
        return dir;
    }

    // Tries again until every wanted CPU was free at once; false when the
    // wait ran out or the lock files cannot be used.
    bool claim(const std::vector<int>& allowed, std::size_t wanted, std::size_t first, cpu_set_t& pinned)
    {
        const auto folder_path = lock_folder();
        if (folder_path.empty())
            return false;
        const plain_fd folder = open_lock_folder(folder_path);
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

    lock_result try_claim(const plain_fd& folder, const std::vector<int>& allowed, std::size_t wanted,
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

    static lock_result lock_cpu(const plain_fd& folder, int cpu, plain_fd& lock)
    {
        const auto name = "cpu-" + std::to_string(cpu);
        lock.reset(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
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

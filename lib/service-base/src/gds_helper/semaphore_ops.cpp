#include "gds_helper/semaphore_ops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace gds_helper::semaphore_ops {
namespace {

// glibc's layout of a process-shared semaphore on a 64-bit little-endian
// machine: the value in the low 32 bits of the first word, the waiters in
// the high 32; the futex word is the value.
constexpr int k_waiter_shift = 32;
constexpr std::uint64_t k_one_waiter = std::uint64_t{1} << k_waiter_shift;
constexpr std::uint64_t k_value_mask = 0xffff'ffffULL;
constexpr std::uint64_t k_value_max = SEM_VALUE_MAX;

static_assert(sizeof(sem_t) >= sizeof(std::uint64_t) && alignof(sem_t) >= alignof(std::uint64_t));
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

std::atomic_ref<std::uint64_t> data_of(sem_t* semaphore) noexcept
{
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(semaphore));
}

std::uint32_t* futex_word(sem_t* semaphore) noexcept
{
    return reinterpret_cast<std::uint32_t*>(semaphore);
}

// Shared (not process-private) futex calls: the other side is another process.
long futex_wait(sem_t* semaphore, const timespec& relative) noexcept
{
    return ::syscall(SYS_futex, futex_word(semaphore), FUTEX_WAIT, 0u, &relative, nullptr, 0);
}

long futex_wake_one(sem_t* semaphore) noexcept
{
    return ::syscall(SYS_futex, futex_word(semaphore), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

timespec as_timespec(std::chrono::nanoseconds span) noexcept
{
    const auto ns = std::max<std::int64_t>(span.count(), 0);
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Takes a post while registered as a waiter, dropping the registration with it.
bool take_as_waiter(std::atomic_ref<std::uint64_t> data, std::uint64_t& seen) noexcept
{
    while ((seen & k_value_mask) != 0) {
        if (data.compare_exchange_weak(seen, seen - 1 - k_one_waiter, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool is_broken(const mapping_guard* guard) noexcept
{
    return guard != nullptr && guard->broken();
}

wait_result sleep_until(sem_t* semaphore, std::chrono::steady_clock::time_point deadline, bool bounded,
                        const mapping_guard* guard) noexcept
{
    auto data = data_of(semaphore);
    std::uint64_t seen = data.fetch_add(k_one_waiter, std::memory_order_relaxed) + k_one_waiter;
    for (;;) {
        // Our own registration is gone: the object was shrunk and zero pages
        // replaced it (or a peer scribbled over it). No post can reach us
        // here any more, and the count is not ours to touch.
        if ((seen >> k_waiter_shift) == 0)
            return wait_result::fault;
        if (take_as_waiter(data, seen))
            return wait_result::posted;
        if (is_broken(guard))
            return wait_result::fault;
        auto slice = std::chrono::nanoseconds(k_wait_slice);
        if (bounded) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) {
                data.fetch_sub(k_one_waiter, std::memory_order_relaxed);
                return wait_result::timed_out;
            }
            slice = std::min<std::chrono::nanoseconds>(slice, left);
        }
        const timespec relative = as_timespec(slice);
        if (futex_wait(semaphore, relative) != 0 && errno == EFAULT) {
            // The object shrank under us; the waiter count we added lives
            // in memory that is gone or about to be replaced.
            return wait_result::fault;
        }
        seen = data.load(std::memory_order_relaxed);
    }
}

} // namespace

bool try_take(sem_t* semaphore) noexcept
{
    auto data = data_of(semaphore);
    std::uint64_t seen = data.load(std::memory_order_relaxed);
    while ((seen & k_value_mask) != 0) {
        if (data.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

wait_result take_until(sem_t* semaphore, std::chrono::steady_clock::time_point deadline,
                       const mapping_guard* guard) noexcept
{
    if (try_take(semaphore))
        return wait_result::posted;
    return sleep_until(semaphore, deadline, true, guard);
}

wait_result take(sem_t* semaphore, const mapping_guard* guard) noexcept
{
    if (try_take(semaphore))
        return wait_result::posted;
    return sleep_until(semaphore, {}, false, guard);
}

bool post(sem_t* semaphore) noexcept
{
    auto data = data_of(semaphore);
    std::uint64_t seen = data.load(std::memory_order_relaxed);
    do {
        if ((seen & k_value_mask) >= k_value_max)
            return false;
    } while (!data.compare_exchange_weak(seen, seen + 1, std::memory_order_release, std::memory_order_relaxed));
    if ((seen >> k_waiter_shift) == 0)
        return true;
    return futex_wake_one(semaphore) >= 0 || errno != EFAULT;
}

unsigned value(sem_t* semaphore) noexcept
{
    return static_cast<unsigned>(data_of(semaphore).load(std::memory_order_relaxed) & k_value_mask);
}

} // namespace gds_helper::semaphore_ops

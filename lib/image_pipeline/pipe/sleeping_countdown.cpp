#include "image_pipeline/pipe/sleeping_countdown.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace img_pipe {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The futex word is the count itself; the process-private calls skip the
// kernel's lookup of a shared mapping.
std::uint32_t* countdown_futex_word(std::atomic<std::uint32_t>& count) noexcept
{
    return reinterpret_cast<std::uint32_t*>(&count);
}

void countdown_futex_wake(std::uint32_t* word) noexcept
{
    (void)::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps while the word still holds `seen`; returns at once when it no longer
// does, on a signal or a spurious wake-up: the caller looks again.
void countdown_futex_wait(std::uint32_t* word, std::uint32_t seen) noexcept
{
    (void)::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

} // namespace

void sleeping_countdown::count_down(std::uint32_t n) noexcept
{
    if (n == 0)
        return;
    // The address is taken first: after the count reaches zero the waiter may
    // end the object's life, and nothing here may read it again.
    std::uint32_t* word = countdown_futex_word(m_count);
    if (m_count.fetch_sub(n, std::memory_order_acq_rel) == n)
        countdown_futex_wake(word);
}

void sleeping_countdown::wait() noexcept
{
    for (std::uint32_t seen = m_count.load(std::memory_order_acquire); seen != 0;
         seen = m_count.load(std::memory_order_acquire))
        countdown_futex_wait(countdown_futex_word(m_count), seen);
}

} // namespace img_pipe

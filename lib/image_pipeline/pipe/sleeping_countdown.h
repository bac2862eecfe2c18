#pragma once
// A count of outstanding pieces of work that one thread waits on until it
// reaches zero, asleep in the kernel the whole time: no spinning and no
// yielding, which on a CPU shared with other processes only hand the CPU to
// them while the thread being waited for cannot run.
//
// The waiter may destroy the countdown as soon as wait() returns. The thread
// whose count_down() reached zero wakes it afterwards, but that wake-up only
// names the address to the kernel and never touches the memory, so it is
// harmless when the object is gone (at worst a later countdown at the same
// address sees one spurious wake-up, which wait() absorbs).

#include <atomic>
#include <cstdint>

namespace img_pipe {

class sleeping_countdown {
public:
    explicit sleeping_countdown(std::uint32_t count = 0) noexcept : m_count(count) {}
    sleeping_countdown(const sleeping_countdown&) = delete;
    sleeping_countdown& operator=(const sleeping_countdown&) = delete;

    // Before the count is handed out; not while anybody counts or waits.
    void reset(std::uint32_t count) noexcept { m_count.store(count, std::memory_order_relaxed); }

    // Takes `n` (at most what is left) off the count; the call that reaches
    // zero wakes the waiter. Releases: the waiter sees every write made before.
    void count_down(std::uint32_t n = 1) noexcept;

    // Returns once the count is zero; acquires every counter's writes.
    // One waiter at a time.
    void wait() noexcept;

    std::uint32_t left() const noexcept { return m_count.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint32_t> m_count;
};

} // namespace img_pipe

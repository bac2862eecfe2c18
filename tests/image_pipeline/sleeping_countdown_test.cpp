#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "image_pipeline/pipe/sleeping_countdown.h"

namespace {

using namespace std::chrono_literals;
using img_pipe::sleeping_countdown;
using img_pipe::parallel_pixkit::job;
using img_pipe::parallel_pixkit::pixkits_work_pool;

TEST(SleepingCountdown, WaitReturnsOnceTheCountIsZero)
{
    sleeping_countdown none;
    none.wait();
    EXPECT_EQ(none.left(), 0u);

    sleeping_countdown batched(5);
    batched.count_down(2);
    EXPECT_EQ(batched.left(), 3u);
    batched.count_down(0);
    EXPECT_EQ(batched.left(), 3u);
    batched.count_down(3);
    EXPECT_EQ(batched.left(), 0u);
    batched.wait();

    batched.reset(1);
    EXPECT_EQ(batched.left(), 1u);
    batched.count_down();
    batched.wait();
}

// Turns a wake-up that never comes into a failure instead of a hang: when a
// wait makes no progress for 30 s, the watchdog zeroes the count and sends the
// waiter a signal, which ends its sleep in the kernel so that it looks at the
// count again; the rescue is recorded.
void countdown_watchdog_nudge(int) {}

class countdown_watchdog {
public:
    countdown_watchdog()
    {
        struct sigaction nudge {};
        nudge.sa_handler = countdown_watchdog_nudge; // no SA_RESTART: the sleep ends
        ::sigemptyset(&nudge.sa_mask);
        ::sigaction(k_signal, &nudge, &m_previous);
        m_thread = std::jthread([this] { watch(); });
    }
    countdown_watchdog(const countdown_watchdog&) = delete;
    countdown_watchdog& operator=(const countdown_watchdog&) = delete;
    ~countdown_watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_changed.notify_one();
        m_thread.join();
        ::sigaction(k_signal, &m_previous, nullptr);
    }

    // True when the wait ended by itself.
    bool wait(sleeping_countdown& countdown)
    {
        {
            std::lock_guard lock(m_mutex);
            m_current = &countdown;
            m_waiter = ::pthread_self();
            ++m_waits;
        }
        m_changed.notify_one();
        countdown.wait();
        std::lock_guard lock(m_mutex);
        m_current = nullptr; // the watchdog no longer touches it
        return !std::exchange(m_rescued, false);
    }

private:
    static constexpr int k_signal = SIGUSR2;

    void watch()
    {
        std::unique_lock lock(m_mutex);
        while (!m_finished) {
            const std::uint64_t seen = m_waits;
            if (m_changed.wait_for(lock, 30s, [&] { return m_finished || m_waits != seen; }) ||
                m_current == nullptr)
                continue;
            m_rescued = true;
            m_current->reset(0);
            ::pthread_kill(m_waiter, k_signal);
        }
    }

    struct sigaction m_previous {};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    sleeping_countdown* m_current = nullptr;
    pthread_t m_waiter{};
    std::uint64_t m_waits = 0;
    bool m_rescued = false;
    bool m_finished = false;
    std::jthread m_thread;
};

struct countdown_slot_job {
    sleeping_countdown* countdown = nullptr;
    int* slot = nullptr;
    int value = 0;
    std::uint32_t batch = 1;
};

void write_slot_and_count_down(void* context)
{
    const auto& work = *static_cast<const countdown_slot_job*>(context);
    *work.slot = work.value;
    work.countdown->count_down(work.batch);
}

struct countdown_case {
    const char* name;
    int counters;        // jobs that count down, on as many workers
    std::uint32_t batch; // each takes this much off
};

const countdown_case k_countdown_cases[] = {
    {"one_counter", 1, 1},
    {"four_counters", 4, 1},
    {"three_counters_in_batches", 3, 2},
};

// Every counter writes its slot and counts down; the waiter, woken by the
// last, must see every slot, and destroys the countdown at once, while the
// last counter may still be on its way out of count_down().
TEST(SleepingCountdown, LastCounterWakesTheWaiterWhoSeesEveryWrite)
{
    constexpr int k_rounds = 200;
    pixkits_work_pool* pool = new pixkits_work_pool(img_pipe::pool_create_params{.count = 4});
    {
        countdown_watchdog watchdog;
        for (const auto& c : k_countdown_cases) {
            for (int round = 0; round < k_rounds; ++round) {
                auto countdown =
                    std::make_unique<sleeping_countdown>(static_cast<std::uint32_t>(c.counters) * c.batch);
                std::vector<int> slots(static_cast<std::size_t>(c.counters), 0);
                std::vector<countdown_slot_job> contexts;
                std::vector<job> jobs;
                for (int i = 0; i < c.counters; ++i)
                    contexts.push_back(
                        {countdown.get(), &slots[static_cast<std::size_t>(i)], i + 1, c.batch});
                for (auto& context : contexts)
                    jobs.push_back({&context, write_slot_and_count_down});
                ASSERT_TRUE(pool->submit(jobs.data(), jobs.size()));
                ASSERT_TRUE(watchdog.wait(*countdown)) << c.name << ", round " << round;
                countdown.reset();
                for (int i = 0; i < c.counters; ++i)
                    ASSERT_EQ(slots[static_cast<std::size_t>(i)], i + 1) << c.name << ", round " << round;
            }
        }
    }
    pool->release();
}

} // namespace

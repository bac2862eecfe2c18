#include "gds_helper/thread_notify_func.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sched.h>

#include "support/eventually.h"

namespace {

// Only a watchdog against a hanging worker; no test depends on how long a run takes.
constexpr auto k_watchdog = std::chrono::seconds(30);

// The function under the worker: counts its runs. While the gate is closed each
// run waits inside F for one permit, so a test can hold the worker in F.
class run_recorder {
public:
    explicit run_recorder(bool gate_open = true) : m_open(gate_open) {}

    void run()
    {
        std::unique_lock lock(m_mutex);
        ++m_runs;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open || m_permits > 0; });
        if (!m_open)
            --m_permits;
    }

    [[nodiscard]] bool wait_for_runs(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_watchdog, [&] { return m_runs >= count; });
    }

    int runs()
    {
        std::lock_guard lock(m_mutex);
        return m_runs;
    }

    void open_gate()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex; // guards m_runs, m_open and m_permits
    std::condition_variable m_changed;
    int m_runs = 0;
    bool m_open;
    int m_permits = 0;
};

class NotifyThread : public ::testing::Test {
protected:
    // A failed assertion may leave the worker held in F; let it out before joining.
    void TearDown() override
    {
        recorder.open_gate();
        worker.stop();
    }

    void start()
    {
        worker.start([this] { recorder.run(); });
    }

    run_recorder recorder{false};
    gds_helper::thread_notify_func worker;
};

// Notifications given while no worker runs are kept and cost one run.
class NotifyBeforeStart : public NotifyThread, public ::testing::WithParamInterface<int> {};

TEST_P(NotifyBeforeStart, CoalesceIntoOneRun)
{
    recorder.open_gate();
    for (int i = 0; i < GetParam(); ++i)
        worker.notify();
    EXPECT_EQ(recorder.runs(), 0);

    start();
    ASSERT_TRUE(recorder.wait_for_runs(1));
    worker.notify(); // the worker still reacts after the drain
    ASSERT_TRUE(recorder.wait_for_runs(2));
    worker.stop();
    EXPECT_EQ(recorder.runs(), 2);
}

// 5000 is far beyond what the worker keeps counted; the flood must still give a run.
INSTANTIATE_TEST_SUITE_P(All, NotifyBeforeStart, ::testing::Values(1, 3, 5000),
                         [](const auto& info) { return "notifies_" + std::to_string(info.param); });

TEST_F(NotifyThread, NotifiesDuringARunGiveExactlyOneMoreRun)
{
    start();
    worker.notify();
    ASSERT_TRUE(recorder.wait_for_runs(1)); // held inside F
    worker.notify();
    worker.notify();
    worker.notify();
    recorder.open_gate();
    ASSERT_TRUE(recorder.wait_for_runs(2));
    worker.notify();
    ASSERT_TRUE(recorder.wait_for_runs(3));
    worker.stop();
    EXPECT_EQ(recorder.runs(), 3);
}

TEST_F(NotifyThread, StopOfAFreshWorkerDoesNotCallF)
{
    recorder.open_gate();
    start();
    worker.stop();
    EXPECT_EQ(recorder.runs(), 0);
    worker.stop(); // stopping a stopped worker is harmless
    EXPECT_EQ(recorder.runs(), 0);
}

TEST_F(NotifyThread, StopAfterARunDoesNotCallFAgain)
{
    recorder.open_gate();
    start();
    worker.notify();
    ASSERT_TRUE(recorder.wait_for_runs(1));
    worker.stop();
    EXPECT_EQ(recorder.runs(), 1);
    worker.notify(); // no worker: kept for the next start, no run now
    EXPECT_EQ(recorder.runs(), 1);
}

TEST_F(NotifyThread, RestartRunsOnceForNotificationsLeftOver)
{
    recorder.open_gate();
    start();
    worker.notify();
    ASSERT_TRUE(recorder.wait_for_runs(1));
    worker.stop();

    worker.notify();
    worker.notify();
    worker.notify();
    EXPECT_EQ(recorder.runs(), 1);

    start();
    ASSERT_TRUE(recorder.wait_for_runs(2));
    worker.notify();
    ASSERT_TRUE(recorder.wait_for_runs(3));
    worker.stop();
    EXPECT_EQ(recorder.runs(), 3);
}

TEST_F(NotifyThread, StartWhileRunningStopsTheOldWorkerFirst)
{
    recorder.open_gate();
    start();
    worker.notify();
    ASSERT_TRUE(recorder.wait_for_runs(1));

    run_recorder second;
    worker.start([&] { second.run(); });
    worker.notify();
    ASSERT_TRUE(second.wait_for_runs(1));
    worker.stop();
    EXPECT_EQ(recorder.runs(), 1);
    EXPECT_GE(second.runs(), 1);
}

TEST(NotifyThreadConcurrency, EveryNotifyIsFollowedByARun)
{
    constexpr int k_notifiers = 4;
    constexpr int k_notifies_each = 2000;
    std::atomic<std::int64_t> published{0};
    std::atomic<std::int64_t> last_seen{-1};
    std::atomic<std::int64_t> runs{0};

    gds_helper::thread_notify_func worker;
    worker.start([&] {
        runs.fetch_add(1);
        last_seen.store(published.load());
    });
    {
        std::vector<std::jthread> notifiers;
        for (int n = 0; n < k_notifiers; ++n)
            notifiers.emplace_back([&] {
                for (int i = 0; i < k_notifies_each; ++i) {
                    published.fetch_add(1);
                    worker.notify();
                }
            });
    }
    constexpr std::int64_t total = std::int64_t{k_notifiers} * k_notifies_each;
    // A run that starts after the last notify sees every publication.
    EXPECT_TRUE(test_support::eventually([&] { return last_seen.load() == total; }, k_watchdog));
    worker.stop();
    EXPECT_GE(runs.load(), 1);
    EXPECT_LE(runs.load(), total);
}

// This thread, and every thread it starts meanwhile, runs on one CPU: the
// one it runs on now.
class one_cpu {
public:
    one_cpu()
    {
        m_saved = ::sched_getaffinity(0, sizeof m_previous, &m_previous) == 0;
        const int cpu = ::sched_getcpu();
        if (cpu < 0)
            return;
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        CPU_SET(cpu, &pinned);
        m_pinned = ::sched_setaffinity(0, sizeof pinned, &pinned) == 0;
    }
    ~one_cpu()
    {
        if (m_saved)
            (void)::sched_setaffinity(0, sizeof m_previous, &m_previous);
    }
    one_cpu(const one_cpu&) = delete;
    one_cpu& operator=(const one_cpu&) = delete;

    bool pinned() const { return m_pinned; }

private:
    cpu_set_t m_previous{};
    bool m_saved = false;
    bool m_pinned = false;
};

// Threads that never sleep nor yield of their own accord, each wanting a
// whole CPU, until the object goes.
class busy_threads {
public:
    explicit busy_threads(int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~busy_threads() { m_stop.store(true, std::memory_order_relaxed); }
    busy_threads(const busy_threads&) = delete;
    busy_threads& operator=(const busy_threads&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::jthread> m_threads; // last: joined before the flag goes
};

// A stream notifies the worker with every frame, whatever the load. On a CPU
// that busy threads share with it, a notification may come while the worker
// gives the CPU away, as waits that spin do; the function must run all the
// same, and once more after the last notification.
TEST(NotifyThreadBusyCpu, FunctionRunsWhileNotificationsKeepComing)
{
    constexpr auto k_notify_period = std::chrono::milliseconds(4);
    constexpr int k_runs_wanted = 5;
    const one_cpu pinning; // first: outlives every thread below
    ASSERT_TRUE(pinning.pinned());
    std::atomic<std::int64_t> published{0};
    std::atomic<std::int64_t> last_seen{-1};
    std::atomic<int> runs{0};
    gds_helper::thread_notify_func worker;
    worker.start([&] {
        last_seen.store(published.load());
        runs.fetch_add(1);
    });
    {
        const busy_threads busy(4);
        std::atomic<bool> notifying{true};
        std::jthread notifier([&] {
            while (notifying.load()) {
                published.fetch_add(1);
                worker.notify();
                std::this_thread::sleep_for(k_notify_period);
            }
        });
        const bool ran = test_support::eventually([&] { return runs.load() >= k_runs_wanted; }, k_watchdog);
        notifying.store(false);
        notifier.join();
        EXPECT_TRUE(ran) << "the function ran " << runs.load() << " times for " << published.load()
                         << " notifications";
        EXPECT_TRUE(test_support::eventually([&] { return last_seen.load() == published.load(); }, k_watchdog))
            << "the last run saw " << last_seen.load() << " of " << published.load() << " notifications";
    }
    worker.stop();
}

TEST(NotifyThreadLifetime, DestructionStopsAndJoinsTheWorker)
{
    std::atomic<int> runs{0};
    {
        gds_helper::thread_notify_func worker;
        worker.start([&] { runs.fetch_add(1); });
        worker.notify();
        ASSERT_TRUE(test_support::eventually([&] { return runs.load() == 1; }, k_watchdog));
    }
    // Joined: nothing can run any more (a detached worker would touch freed memory).
    EXPECT_EQ(runs.load(), 1);

    {
        gds_helper::thread_notify_func idle;
        idle.start([&] { runs.fetch_add(1); });
    }
    EXPECT_EQ(runs.load(), 1);
}

} // namespace

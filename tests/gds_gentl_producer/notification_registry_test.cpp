#include "gds_gentl_producer/notification_entry.h"
#include "gds_gentl_producer/notification_registry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc_rpc/impl/executor_thread_pool.h"
#include "support/eventually.h"

namespace {

using gds_producer::notification_entry;
using gds_producer::notification_registry;
using test_support::eventually;
using namespace std::chrono_literals;

// Closed until opened; tasks that wait on it block their pool thread.
class registry_gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool wait_for_waiters(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_waiting >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

class RegistryFixture : public ::testing::Test {
protected:
    static constexpr std::size_t k_threads = 4;

    // Every pool thread waits on the gate until the test opens it.
    void block_all_threads()
    {
        for (std::size_t i = 0; i < k_threads; ++i)
            pool->post([this] { blocker.wait(); });
        ASSERT_TRUE(blocker.wait_for_waiters(static_cast<int>(k_threads)));
    }

    void TearDown() override { blocker.open(); }

    std::shared_ptr<ipc_rpc::impl::executor_thread_pool> pool =
        std::make_shared<ipc_rpc::impl::executor_thread_pool>("", k_threads);
    std::shared_ptr<notification_registry> registry = std::make_shared<notification_registry>(pool);
    registry_gate blocker;
};

TEST_F(RegistryFixture, UniqueQueuedStormRunsOnceAndOnceMoreAfterAFurtherDispatch)
{
    std::atomic<int> runs{0};
    registry_gate in_run;
    registry_gate release_run;
    notification_entry entry(registry);
    entry.register_for_pool_unique_queued(7, [&] {
        const int run = ++runs;
        if (run == 1) {
            in_run.wait();
            release_run.wait();
        }
    });
    block_all_threads();
    for (int i = 0; i < 500; ++i)
        registry->dispatch(7);
    blocker.open();
    ASSERT_TRUE(in_run.wait_for_waiters(1));
    EXPECT_EQ(runs.load(), 1);
    // A dispatch while the run is going queues exactly one more; further
    // dispatches meanwhile add nothing.
    for (int i = 0; i < 50; ++i)
        registry->dispatch(7);
    release_run.open();
    in_run.open();
    ASSERT_TRUE(eventually([&] { return runs.load() >= 2; }));
    entry.unregister();
    registry->dispatch(7);
    pool.reset();  // joins after running what is queued
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(RegistryFixture, PooledRegistrationsRunOncePerDispatchEach)
{
    std::atomic<int> first{0}, second{0};
    notification_entry a(registry), b(registry);
    a.register_for_pool(3, [&] { ++first; });
    b.register_for_pool(3, [&] { ++second; });
    registry->dispatch(3);
    registry->dispatch(3);
    registry->dispatch(99);  // nobody listens
    ASSERT_TRUE(eventually([&] { return first.load() == 2 && second.load() == 2; }));
    pool.reset();
    EXPECT_EQ(first.load(), 2);
    EXPECT_EQ(second.load(), 2);
}

TEST_F(RegistryFixture, RegisteringAgainReplacesTheEarlierId)
{
    std::atomic<int> old_runs{0}, new_runs{0};
    notification_entry entry(registry);
    entry.register_notification(5, [&] { ++old_runs; });
    entry.register_notification(9, [&] { ++new_runs; });
    registry->dispatch(5);
    registry->dispatch(9);
    EXPECT_EQ(old_runs.load(), 0);
    EXPECT_EQ(new_runs.load(), 1);
}

TEST_F(RegistryFixture, DestroyedHolderRunsNothingAndQueuedRunsFindNoCallback)
{
    std::atomic<int> runs{0};
    auto entry = std::make_unique<notification_entry>(registry);
    entry->register_for_pool(4, [&] { ++runs; });
    block_all_threads();
    registry->dispatch(4);  // queued behind the blocked threads
    entry.reset();
    registry->dispatch(4);
    blocker.open();
    pool.reset();
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(RegistryFixture, UnregisterWaitsForTheRunningCallback)
{
    registry_gate release;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> calling{false};
    std::atomic<bool> unregistered{false};
    notification_entry entry(registry);
    entry.register_for_pool(11, [&] {
        entered = true;
        release.wait();
        std::this_thread::sleep_for(50ms);  // widens the window a premature return would fall into
        finished = true;
    });
    registry->dispatch(11);
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    std::thread remover([&] {
        calling = true;
        entry.unregister();
        unregistered = finished.load();
    });
    ASSERT_TRUE(eventually([&] { return calling.load(); }));
    release.open();
    remover.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(unregistered.load());
}

TEST_F(RegistryFixture, GonePoolLeavesTheQueuedMarkFree)
{
    std::atomic<int> runs{0};
    notification_entry entry(registry);
    entry.register_for_pool_unique_queued(2, [&] { ++runs; });
    pool.reset();
    registry->dispatch(2);  // nothing to post to
    EXPECT_EQ(runs.load(), 0);
}

// An executor that refuses every task while told to, and otherwise keeps the
// tasks for the test to run on its own thread.
class refusing_executor final : public ipc_rpc::executor_thread_pool_interface {
public:
    bool post(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        if (m_refuse) {
            ++m_refused;
            return false;
        }
        m_tasks.push_back(std::move(task));
        return true;
    }
    void refuse(bool on)
    {
        std::lock_guard lock(m_mutex);
        m_refuse = on;
    }
    int refused()
    {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }
    std::size_t pending()
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }
    // Runs what is queued, in order; the number run.
    std::size_t run_all()
    {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_mutex);
            tasks.swap(m_tasks);
        }
        for (auto& task : tasks)
            task();
        return tasks.size();
    }

private:
    std::mutex m_mutex;
    bool m_refuse = false;
    int m_refused = 0;
    std::vector<std::function<void()>> m_tasks;
};

TEST(RegistryRefusedPost, AFailedPostLeavesTheQueuedMarkFreeForTheNextDispatch)
{
    auto executor = std::make_shared<refusing_executor>();
    auto refusing_registry = std::make_shared<notification_registry>(executor);
    std::atomic<int> runs{0};
    notification_entry entry(refusing_registry);
    entry.register_for_pool_unique_queued(6, [&] { ++runs; });

    executor->refuse(true);
    refusing_registry->dispatch(6);  // the post fails: nothing waits in the pool
    EXPECT_EQ(executor->refused(), 1);
    EXPECT_EQ(executor->pending(), 0u);

    // The next dispatch is delivered: one run is posted and calls the callback.
    executor->refuse(false);
    refusing_registry->dispatch(6);
    ASSERT_EQ(executor->pending(), 1u);
    refusing_registry->dispatch(6);  // one run already waits
    EXPECT_EQ(executor->pending(), 1u);
    EXPECT_EQ(executor->run_all(), 1u);
    EXPECT_EQ(runs.load(), 1);

    // Refused again after a run, and again free afterwards.
    executor->refuse(true);
    refusing_registry->dispatch(6);
    EXPECT_EQ(executor->refused(), 2);
    executor->refuse(false);
    refusing_registry->dispatch(6);
    EXPECT_EQ(executor->run_all(), 1u);
    EXPECT_EQ(runs.load(), 2);
    entry.unregister();
}

// A queued task of the holder behind a run of the same holder, on one pool
// thread; the holder unregisters while the first run is calling back.
TEST(RegistryUnregister, ATaskQueuedBehindTheRunningOneRunsNothingOnceUnregisterHasBegun)
{
    auto executor = std::make_shared<refusing_executor>();
    auto queue_registry = std::make_shared<notification_registry>(executor);
    registry_gate running;
    std::atomic<int> runs{0};
    notification_entry entry(queue_registry);
    entry.register_for_pool(12, [&] {
        ++runs;
        running.wait();
    });
    queue_registry->dispatch(12);
    queue_registry->dispatch(12);
    ASSERT_EQ(executor->pending(), 2u);
    {
        std::jthread pool_thread([&] { executor->run_all(); });
        std::jthread remover;
        // Declared last, so it runs first: whatever the outcome, nothing is
        // left waiting on the gate when the threads are joined.
        struct opener {
            registry_gate& gate;
            ~opener() { gate.open(); }
        } open_at_exit{running};
        ASSERT_TRUE(running.wait_for_waiters(1));
        remover = std::jthread([&] { entry.unregister(); });
        // Unregistering has begun once a dispatch finds nothing to post.
        ASSERT_TRUE(eventually([&] {
            const std::size_t before = executor->pending();
            queue_registry->dispatch(12);
            return executor->pending() == before;
        }));
    }
    // Tasks posted before the registration left the registry run nothing either.
    executor->run_all();
    EXPECT_EQ(runs.load(), 1);
}

// The order of a task that waits for the run lock and of unregister's clear,
// made through the entry's lock hook: once unregister wants the lock, the
// running callback is let go, and unregister goes on only after the waiting
// task has taken the lock.
class run_lock_order {
public:
    explicit run_lock_order(registry_gate& release_running) : m_release_running(release_running)
    {
        s_current = this;
        notification_entry::set_lock_hook(&on_lock);
    }
    run_lock_order(const run_lock_order&) = delete;
    run_lock_order& operator=(const run_lock_order&) = delete;
    ~run_lock_order()
    {
        notification_entry::set_lock_hook(nullptr);
        s_current = nullptr;
    }

    // Whether `count` runs asked for the run lock within the bound.
    bool wait_for_wanted_runs(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_wanted_runs >= count; });
    }

private:
    static void on_lock(notification_entry::lock_user user, notification_entry::lock_step step)
    {
        s_current->record(user, step);
    }

    void record(notification_entry::lock_user user, notification_entry::lock_step step)
    {
        using user_t = notification_entry::lock_user;
        using step_t = notification_entry::lock_step;
        if (user == user_t::clear) {
            if (step == step_t::wanted) {
                m_release_running.open();
                std::unique_lock lock(m_mutex);
                // Both runs have held the lock: the running one and the one waiting behind it.
                (void)m_changed.wait_for(lock, 30s, [&] { return m_taken_runs >= 2; });
            }
            return;
        }
        std::lock_guard lock(m_mutex);
        ++(step == step_t::wanted ? m_wanted_runs : m_taken_runs);
        m_changed.notify_all();
    }

    static inline run_lock_order* s_current = nullptr;
    registry_gate& m_release_running;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_wanted_runs = 0;
    int m_taken_runs = 0;
};

// Two pool threads: one runs the callback, the other's task already waits for
// the run lock when unregister begins, and gets the lock before unregister's
// clear does. It must find the registration withdrawn.
TEST(RegistryUnregister, ATaskWaitingForTheRunLockRunsNothingOnceUnregisterHasBegun)
{
    auto two_threads = std::make_shared<ipc_rpc::impl::executor_thread_pool>("", 2);
    auto two_thread_registry = std::make_shared<notification_registry>(two_threads);
    registry_gate release_running;
    std::atomic<int> runs{0};
    notification_entry entry(two_thread_registry);
    entry.register_for_pool(13, [&] {
        if (++runs == 1)
            release_running.wait();
    });
    {
        // Let go whatever the outcome, so that no pool thread is left waiting.
        struct opener {
            registry_gate& gate;
            ~opener() { gate.open(); }
        } open_at_exit{release_running};
        run_lock_order order(release_running);
        two_thread_registry->dispatch(13);
        ASSERT_TRUE(release_running.wait_for_waiters(1));
        two_thread_registry->dispatch(13);
        ASSERT_TRUE(order.wait_for_wanted_runs(2));
        entry.unregister();
        two_threads.reset(); // joins after running what is queued
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST(RegistryRefusedPost, PooledRegistrationRunsOnTheDispatchAfterARefusal)
{
    auto executor = std::make_shared<refusing_executor>();
    auto refusing_registry = std::make_shared<notification_registry>(executor);
    std::atomic<int> runs{0};
    notification_entry entry(refusing_registry);
    entry.register_for_pool(8, [&] { ++runs; });
    executor->refuse(true);
    refusing_registry->dispatch(8);
    executor->refuse(false);
    refusing_registry->dispatch(8);
    EXPECT_EQ(executor->run_all(), 1u);
    EXPECT_EQ(runs.load(), 1);
}

} // namespace

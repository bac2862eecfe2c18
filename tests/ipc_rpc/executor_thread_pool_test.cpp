/*
 * Checks a pool that runs posted callables on a fixed number of worker threads: how often and
 * where tasks run, in which order, under which thread name, and what becomes of queued work when
 * the pool is destroyed. Several tests keep the pool in an inner scope, so that its destructor has
 * finished before the results are read. What the tasks capture by reference is declared outside
 * that scope and outlives the workers.
 */
#include "ipc_rpc/impl/executor_thread_pool.h"

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pthread.h>

#include "support/eventually.h"

namespace {

using ipc_rpc::impl::executor_thread_pool;

std::string current_thread_name()
{
    // Linux limits a thread name to 16 bytes with its terminator, so this always fits;
    // zero-filling gives an empty name if the call fails.
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    return name;
}

// Names the workers report while all of them are busy at once, so that every
// thread of the pool is seen.
std::set<std::string> worker_names(executor_thread_pool& pool, int threads)
{
    // Shared with the tasks: a worker may still be leaving count_down() when
    // this function returns.
    struct state {
        // Both latches expect n arrivals, so the pool must have at least n threads; with fewer,
        // the tasks would wait for each other forever.
        explicit state(int n) : all_running(n), done(n) {}
        std::latch all_running;
        std::latch done;
        std::mutex mutex;
        std::set<std::string> names;
    };
    auto shared = std::make_shared<state>(threads);
    for (int i = 0; i < threads; ++i) {
        pool.post([shared] {
            {
                std::lock_guard lock(shared->mutex);
                shared->names.insert(current_thread_name());
            }
            // A worker held here cannot take a second task, so n tasks need n different threads.
            // The mutex is released first, otherwise the others could not record their names and
            // arrive.
            shared->all_running.arrive_and_wait();
            shared->done.count_down();
        });
    }
    shared->done.wait();
    std::lock_guard lock(shared->mutex);
    return shared->names;
}

TEST(ExecutorThreadPool, RunsEveryTaskExactlyOnceOnAtMostItsThreads)
{
    constexpr int k_tasks = 10;
    std::mutex mutex;
    int running = 0;
    int most_running = 0;
    std::set<std::thread::id> threads;
    std::vector<int> runs(k_tasks, 0);
    std::latch done(k_tasks);
    {
        executor_thread_pool pool("tst-exec-", 4);
        for (int i = 0; i < k_tasks; ++i) {
            EXPECT_TRUE(pool.post([&, i] {
                {
                    std::lock_guard lock(mutex);
                    // Counts this task before comparing, so the maximum includes it.
                    most_running = std::max(most_running, ++running);
                    threads.insert(std::this_thread::get_id());
                    ++runs[static_cast<std::size_t>(i)];
                }
                std::this_thread::yield();
                {
                    std::lock_guard lock(mutex);
                    --running;
                }
                // Comes after the task's last access to the shared data, so the checks may read it
                // without the mutex once wait() has returned.
                done.count_down();
            }));
        }
        done.wait();
    }
    EXPECT_EQ(runs, std::vector<int>(k_tasks, 1));
    EXPECT_LE(most_running, 4);
    EXPECT_LE(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);   // never on the posting thread
}

TEST(ExecutorThreadPool, TasksPostedJustBeforeDestructionStillRun)
{
    constexpr int k_tasks = 200;
    // Nothing waits for the tasks inside the scope, so the destructor itself has to see the whole
    // queue run.
    std::atomic<int> ran{0};
    {
        executor_thread_pool pool("tst-exec-", 2);
        for (int i = 0; i < k_tasks; ++i)
            pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    }
    EXPECT_EQ(ran.load(), k_tasks);
}

TEST(ExecutorThreadPool, TasksStartInQueueOrderOnOneThread)
{
    // Needs no lock: a single worker appends, and the test reads only after the pool is gone.
    std::vector<int> order;
    {
        executor_thread_pool pool("tst-exec-", 1);
        for (int i = 0; i < 50; ++i)
            pool.post([&order, i] { order.push_back(i); });
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(ExecutorThreadPool, ThreadsAreNamedFromThePrefix)
{
    executor_thread_pool pool("tst-exec-", 4);
    EXPECT_EQ(worker_names(pool, 4), (std::set<std::string>{"tst-exec-0", "tst-exec-1", "tst-exec-2", "tst-exec-3"}));
}

TEST(ExecutorThreadPool, EmptyOrOverlongPrefixLeavesTheInheritedName)
{
    // Workers inherit the name of the thread that starts them; the pool is
    // built on a thread of known name so the test thread stays untouched.
    for (const char* prefix : {"", "prefix-too-long-"}) {
        // The second prefix has 16 characters, one more than a Linux thread name can hold even
        // before an index is added.
        SCOPED_TRACE(prefix);
        std::set<std::string> names;
        std::jthread owner([&] {
            ::pthread_setname_np(::pthread_self(), "pool-owner");
            executor_thread_pool pool(prefix, 2);
            names = worker_names(pool, 2);
        });
        owner.join();
        EXPECT_EQ(names, std::set<std::string>{"pool-owner"});
    }
}

TEST(ExecutorThreadPool, WithoutThreadsPostsAreAcceptedAndNeverRun)
{
    // Its use count shows whether the queued task still exists: one reference is held here, the
    // other by the closure.
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        executor_thread_pool pool("tst-exec-", 0);
        EXPECT_TRUE(pool.post([token, &ran] { ran = true; }));
        EXPECT_EQ(token.use_count(), 2);   // queued
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);       // destroyed with the queue
}

TEST(ExecutorThreadPool, AnyThreadMayPost)
{
    constexpr int k_posters = 4;
    constexpr int k_per_poster = 100;
    std::atomic<int> ran{0};
    {
        executor_thread_pool pool("tst-exec-", 3);
        std::vector<std::jthread> posters;
        for (int p = 0; p < k_posters; ++p)
            posters.emplace_back([&] {
                for (int i = 0; i < k_per_poster; ++i)
                    pool.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
            });
        // Destroying the jthreads joins them, so all 4 * 100 posts have been made while the pool
        // is still alive.
        posters.clear();
        // Waiting inside the scope shows that the workers get through the tasks without the
        // destructor's help; the check after it would catch a task that ran twice.
        EXPECT_TRUE(test_support::eventually([&] { return ran.load() == k_posters * k_per_poster; }));
    }
    EXPECT_EQ(ran.load(), k_posters * k_per_poster);
}

} // namespace

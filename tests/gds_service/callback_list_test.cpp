/*
 * Pins down what a callback list does when it is changed while being walked. The recorder supplies
 * entries that log their id and may then act on the list, so the log shows the exact call order.
 * The cases cover removal, addition and a nested walk from inside a callback, then argument
 * passing and concurrent use.
 */
#include "gds_shared/callback_list.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using list_type = gds_shared::callback_list<std::function<void()>>;

// Entries that record their own id when called.
class recorder {
public:
    std::function<void()> entry(std::uint64_t id, std::function<void()> also = {})
    {
        // The id is logged before the extra action runs, so a nested walk's ids come after it. The
        // closure keeps a pointer to the recorder, which must outlive the calls.
        return [this, id, also] {
            calls.push_back(id);
            if (also)
                also();
        };
    }
    // Empties the log, so that the next check sees the following walk alone.
    std::vector<std::uint64_t> take() { return std::exchange(calls, {}); }

    std::vector<std::uint64_t> calls;
};

TEST(CallbackList, EntryRemovedDuringWalkIsStillCalledByThatWalkAndGoneAfterwards)
{
    list_type list;
    recorder rec;
    list.add(1, rec.entry(1, [&] {
        list.remove(3); // later in the list
        list.remove(1); // itself
    }));
    list.add(2, rec.entry(2));
    list.add(3, rec.entry(3));
    list.add(3, rec.entry(33)); // a second entry under the same id goes too

    list.call_all();
    EXPECT_EQ(rec.take(), (std::vector<std::uint64_t>{1, 2, 3, 33}));
    // Ids 1 and 3 are gone, the latter with both of its entries, which leaves entry 2.
    EXPECT_EQ(list.size(), 1u);
    list.call_all();
    EXPECT_EQ(rec.take(), std::vector<std::uint64_t>{2});
}

TEST(CallbackList, EntryAddedDuringWalkIsFirstCalledByTheNextWalk)
{
    list_type list;
    recorder rec;
    // Keeps the second walk from adding the entries again.
    bool added = false;
    list.add(1, rec.entry(1, [&] {
        if (!added) {
            added = true;
            // Enough entries to move the vector's storage under the running walk.
            for (std::uint64_t id = 10; id < 40; ++id)
                list.add(id, rec.entry(id));
        }
    }));
    list.add(2, rec.entry(2));

    list.call_all();
    EXPECT_EQ(rec.take(), (std::vector<std::uint64_t>{1, 2}));
    list.call_all();
    const auto second = rec.take();
    // Two original entries plus the thirty with ids 10 to 39.
    ASSERT_EQ(second.size(), 32u);
    EXPECT_EQ(second[2], 10u);
}

TEST(CallbackList, WalkStartedByACallbackDefersRemovalToTheOuterWalk)
{
    list_type list;
    recorder rec;
    int depth = 0;
    list.add(1, rec.entry(1, [&] {
        if (depth++ == 0) {
            list.remove(2);
            list.call_all(); // ends before the outer walk reaches entry 2
        }
    }));
    list.add(2, rec.entry(2));
    list.add(3, rec.entry(3));

    list.call_all();
    // The outer walk logs 1, the inner one 1, 2, 3, and the outer one resumes with 2, 3. Entry 2
    // is still called although it was removed first.
    EXPECT_EQ(rec.take(), (std::vector<std::uint64_t>{1, 1, 2, 3, 2, 3}));
    list.call_all();
    EXPECT_EQ(rec.take(), (std::vector<std::uint64_t>{1, 3}));
}

TEST(CallbackList, ArgumentsReachEveryEntry)
{
    gds_shared::callback_list<std::function<void(int&)>> list;
    list.add(1, [](int& v) { v += 1; });
    list.add(2, [](int& v) { v *= 10; });
    int value = 4;
    list.call_all(value);
    // Entries run in the order they were added on the same object: (4 + 1) * 10 is 50, while the
    // reverse order would give 41.
    EXPECT_EQ(value, 50);
}

TEST(CallbackList, AddRemoveAndWalkFromSeveralThreads)
{
    list_type list;
    std::atomic<int> calls{0};
    {
        // The jthreads join when this scope ends, so the checks below run after the last removal.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // One id per thread keeps a removal from taking away another thread's entry, which
                // the lower bound of 4 * 500 calls relies on.
                const auto id = static_cast<std::uint64_t>(t);
                for (int i = 0; i < 500; ++i) {
                    list.add(id, [&] { calls.fetch_add(1, std::memory_order_relaxed); });
                    list.call_all();
                    list.remove(id);
                }
            });
        }
    }
    EXPECT_EQ(list.size(), 0u);
    // Every walk saw at least the entry its own thread had just added.
    EXPECT_GE(calls.load(), 2000);
}

} // namespace

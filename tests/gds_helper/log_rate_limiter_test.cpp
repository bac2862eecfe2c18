// A line others can cause at will is logged in full the first times of an
// interval and otherwise only counted; the count comes out once per
// interval, nothing is lost, and a key that went quiet starts afresh.
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "gds_helper/log_rate_limiter.h"

namespace {

using gds_helper::log::log_rate_limiter;
using namespace std::chrono_literals;

// The tests move time by hand: the limiter reads its clock through a callback that returns `now`,
// so an interval passes only when a test adds to it and no test sleeps. GoogleTest builds a new
// fixture per test, so each starts at the clock's epoch with no keys.
class LogRateLimiter : public ::testing::Test {
protected:
    static constexpr auto k_interval = 10s;

    // Declared before the limiter, because members are initialised in order and the limiter's
    // callback reads this one.
    log_rate_limiter::clock::time_point now{};
    log_rate_limiter limiter{k_interval, [this] { return now; }};

    // Both numbers make up the key: one differs from this in the second number, the other in the
    // first, and each gets its own first line.
    static constexpr log_rate_limiter::key k_refusal_of_1000{1, 1000};
    static constexpr log_rate_limiter::key k_refusal_of_1001{1, 1001};
    static constexpr log_rate_limiter::key k_other_line_of_1000{2, 1000};
};

TEST_F(LogRateLimiter, FirstOfEachKeyIsLoggedInFullTheRestCountedIntoOneSummary)
{
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
    EXPECT_TRUE(limiter.admit(k_refusal_of_1001));
    EXPECT_TRUE(limiter.admit(k_other_line_of_1000));
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(limiter.admit(k_refusal_of_1000));
    EXPECT_FALSE(limiter.admit(k_refusal_of_1001));

    // 9.999 s after the first occurrence, one millisecond short of the end.
    now += k_interval - 1ms;
    EXPECT_TRUE(limiter.take_due().empty()) << "nothing before the interval ends";
    EXPECT_EQ(limiter.next_due(), log_rate_limiter::clock::time_point{} + k_interval);

    // Exactly 10 s: the end itself already counts as due.
    now += 1ms;
    const auto due = limiter.take_due();
    ASSERT_EQ(due.size(), 2u) << "the key logged only once has no summary";
    EXPECT_EQ(due[0].key, k_refusal_of_1000);
    // Six occurrences, but the first was logged in full, so the summary counts only the other
    // five.
    EXPECT_EQ(due[0].count, 5u);
    EXPECT_EQ(due[0].over, k_interval);
    EXPECT_EQ(due[1].key, k_refusal_of_1001);
    EXPECT_EQ(due[1].count, 1u);
    EXPECT_EQ(limiter.keys(), 2u) << "the quiet key is forgotten";
}

TEST_F(LogRateLimiter, WhileItGoesOnOnlyOneSummaryPerIntervalAndAQuietIntervalStartsAfresh)
{
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000));
    now += k_interval;
    ASSERT_EQ(limiter.take_due().size(), 1u);

    // Handing out a summary keeps the key and opens a new interval, in which even the first
    // occurrence is counted. That is why the second summary says 2, not 1.
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000)) << "still going on: no line in full";
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000));
    now += k_interval;
    const auto second = limiter.take_due();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].count, 2u);

    now += k_interval;   // not one occurrence
    EXPECT_TRUE(limiter.take_due().empty());
    EXPECT_EQ(limiter.keys(), 0u);
    EXPECT_FALSE(limiter.next_due().has_value());
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000)) << "after a quiet interval, in full again";
}

TEST_F(LogRateLimiter, AQuietIntervalCountsAsOverEvenBeforeItsEndWasTaken)
{
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
    now += k_interval;
    // No take_due() came before this, so admit() itself has to see that the interval ended with
    // nothing counted.
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000));
}

TEST_F(LogRateLimiter, ACountWaitsForItsSummaryEvenWhenItsEndIsTakenLate)
{
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000));
    now += 3 * k_interval;
    // Unlike the quiet case, a count of 1 is still open here, so this occurrence joins it although
    // the interval ended 20 s ago.
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000)) << "counted, not logged in full";
    const auto due = limiter.take_due();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 2u);
    // The span runs to the moment of taking, 30 s, not the nominal 10 s, so the count matches the
    // time it covers.
    EXPECT_EQ(due[0].over, 3 * k_interval);
}

TEST_F(LogRateLimiter, AnAllowanceLetsThatManyThroughPerInterval)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.admit(k_refusal_of_1000, 3)) << i;
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000, 3));
    now += k_interval;
    EXPECT_TRUE(limiter.take_due().size() == 1u);
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000, 3)) << "no allowance while it goes on";
    now += k_interval;
    EXPECT_EQ(limiter.take_due().size(), 1u);
    // An interval with no occurrence drops the key, and with that the allowance of three is
    // available again.
    now += k_interval;
    EXPECT_TRUE(limiter.take_due().empty());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.admit(k_refusal_of_1000, 3)) << "afresh " << i;
}

TEST_F(LogRateLimiter, TakeAllHandsOutEveryOpenCountAndForgetsEverything)
{
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
    EXPECT_FALSE(limiter.admit(k_refusal_of_1000));
    EXPECT_TRUE(limiter.admit(k_refusal_of_1001));
    now += 1s;
    const auto all = limiter.take_all();
    // The second key was logged once and has no open count, so it yields no entry but is forgotten
    // too.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].key, k_refusal_of_1000);
    EXPECT_EQ(all[0].count, 1u);
    EXPECT_EQ(all[0].over, 1s);
    EXPECT_EQ(limiter.keys(), 0u);
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
}

TEST_F(LogRateLimiter, NextDueIsTheEarliestEndOfAnInterval)
{
    EXPECT_FALSE(limiter.next_due().has_value());
    EXPECT_TRUE(limiter.admit(k_refusal_of_1000));
    now += 4s;
    EXPECT_TRUE(limiter.admit(k_refusal_of_1001));
    EXPECT_EQ(limiter.next_due(), log_rate_limiter::clock::time_point{} + k_interval);
    now += 6s;
    (void)limiter.take_due();   // the first key ends quietly
    // The second key's interval began at 4 s, so with the first key gone the next end is 14 s.
    EXPECT_EQ(limiter.next_due(), log_rate_limiter::clock::time_point{} + 4s + k_interval);
}

// 20 000 occurrences of four users over 13.5 s, taken every 100 ms as a
// timer would: a handful of lines, and every occurrence is in one of them.
TEST_F(LogRateLimiter, AStormGivesAFewLinesAndLosesNoOccurrence)
{
    constexpr int k_occurrences = 20000;
    constexpr auto k_storm = 13500ms;
    std::size_t lines = 0;
    std::uint64_t accounted = 0;
    const auto take = [&](const std::vector<log_rate_limiter::folded>& folded) {
        for (const auto& f : folded) {
            ++lines;
            accounted += f.count;
        }
    };
    auto next_take = now + 100ms;
    for (int i = 0; i < k_occurrences; ++i) {
        // Multiplied before dividing: 13500 ms / 20000 would truncate to 0. The last occurrence, i
        // = 19999, falls at 13499 ms.
        now = log_rate_limiter::clock::time_point{} + k_storm * i / k_occurrences;
        // Due summaries are taken before the occurrence is admitted, as a timer firing by then
        // would have done.
        while (now >= next_take) {
            take(limiter.take_due());
            next_take += 100ms;
        }
        if (limiter.admit({1, 1000u + static_cast<unsigned>(i % 4)})) {
            ++lines;
            ++accounted;
        }
    }
    // The first round, at 23.499 s, takes the counts left since the summaries around 10 s; the
    // second finds a quiet interval and drops the keys.
    for (int quiet = 0; quiet < 2; ++quiet) {
        now += k_interval;
        take(limiter.take_due());
    }
    EXPECT_EQ(accounted, static_cast<std::uint64_t>(k_occurrences));
    EXPECT_EQ(lines, 4u * 3u) << "per user: the first, the summary at 10 s and the last one";
    EXPECT_EQ(limiter.keys(), 0u);
}

} // namespace

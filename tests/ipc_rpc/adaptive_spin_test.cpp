// The spin budget of one waiting side, driven with made-up outcomes: no
// clock is read, so the cases hold on any machine.
#include "ipc_rpc/impl/adaptive_spin.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <semaphore.h>

namespace {

using ipc_rpc::impl::adaptive_spin;
using namespace std::chrono_literals;

void miss_until_sleeping(adaptive_spin& spin)
{
    for (std::uint32_t i = 0; i < adaptive_spin::k_misses_before_sleeping; ++i)
        spin.spin_missed();
}

void short_sleeps(adaptive_spin& spin, std::uint32_t count, adaptive_spin::duration waited = 3us)
{
    for (std::uint32_t i = 0; i < count; ++i)
        spin.slept_without_spin(waited);
}

TEST(AdaptiveSpin, AFreshSideSpinsTheLongestBudget)
{
    const adaptive_spin spin;
    EXPECT_EQ(spin.budget(), adaptive_spin::k_longest_spin);
}

// Steady catches after `caught`: the budget settles near twice that,
// within the bounds.
struct spin_budget_case {
    const char* name;
    adaptive_spin::duration caught;
    adaptive_spin::duration low;
    adaptive_spin::duration high;
};

const spin_budget_case k_spin_budget_cases[] = {
    {"quick_answers_spin_about_twice_as_long", 3us, 5900ns, 6100ns},
    {"instant_answers_keep_the_shortest_spin", 0ns, adaptive_spin::k_shortest_spin, adaptive_spin::k_shortest_spin},
    {"slow_catches_stay_within_the_longest_spin", 15us, adaptive_spin::k_longest_spin, adaptive_spin::k_longest_spin},
};

class AdaptiveSpinBudget : public ::testing::TestWithParam<spin_budget_case> {};

TEST_P(AdaptiveSpinBudget, FollowsRecentCatches)
{
    adaptive_spin spin;
    for (int i = 0; i < 40; ++i)
        spin.spin_caught(GetParam().caught);
    EXPECT_GE(spin.budget(), GetParam().low);
    EXPECT_LE(spin.budget(), GetParam().high);
}

INSTANTIATE_TEST_SUITE_P(All, AdaptiveSpinBudget, ::testing::ValuesIn(k_spin_budget_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdaptiveSpin, ARunOfMissesStopsSpinningAndACatchResetsTheRun)
{
    adaptive_spin spin;
    for (std::uint32_t i = 0; i + 1 < adaptive_spin::k_misses_before_sleeping; ++i)
        spin.spin_missed();
    ASSERT_TRUE(spin.spinning()) << "one miss short of the run";
    spin.spin_caught(2us);
    for (std::uint32_t i = 0; i + 1 < adaptive_spin::k_misses_before_sleeping; ++i)
        spin.spin_missed();
    EXPECT_TRUE(spin.spinning()) << "the catch must start the run anew";
    spin.spin_missed();
    EXPECT_FALSE(spin.spinning());
    EXPECT_EQ(spin.budget(), 0ns);
}

TEST(AdaptiveSpin, LongSleepsKeepSpinningOff)
{
    adaptive_spin spin;
    miss_until_sleeping(spin);
    for (int i = 0; i < 100; ++i) {
        short_sleeps(spin, adaptive_spin::k_first_resume_run - 1);
        spin.slept_without_spin(adaptive_spin::k_longest_spin);   // breaks the run
    }
    EXPECT_FALSE(spin.spinning());
}

TEST(AdaptiveSpin, ARunOfShortSleepsBringsSpinningBackWithABudgetFromThem)
{
    adaptive_spin spin;
    miss_until_sleeping(spin);
    short_sleeps(spin, adaptive_spin::k_first_resume_run - 1, 4us);
    ASSERT_FALSE(spin.spinning());
    short_sleeps(spin, 1, 4us);
    ASSERT_TRUE(spin.spinning());
    EXPECT_LT(spin.budget(), adaptive_spin::k_longest_spin) << "the short sleeps must have lowered the budget";
    EXPECT_GE(spin.budget(), 8us);
}

// Spinning that fails again right after coming back needs twice the run of
// short sleeps each time, up to a bound; one catch restores the first run.
TEST(AdaptiveSpin, FailedComebacksDoubleTheRunUntilASpinCatches)
{
    adaptive_spin spin;
    miss_until_sleeping(spin);
    std::vector<std::uint32_t> runs;
    for (int comeback = 0; comeback < 9; ++comeback) {
        std::uint32_t run = 0;
        while (!spin.spinning() && run <= 2 * adaptive_spin::k_longest_resume_run) {
            short_sleeps(spin, 1);
            ++run;
        }
        runs.push_back(run);
        miss_until_sleeping(spin);
    }
    const std::vector<std::uint32_t> expected{8, 16, 32, 64, 128, 256, 512, 1024, 1024};
    EXPECT_EQ(runs, expected);

    short_sleeps(spin, adaptive_spin::k_longest_resume_run);
    ASSERT_TRUE(spin.spinning());
    spin.spin_caught(2us);
    miss_until_sleeping(spin);
    short_sleeps(spin, adaptive_spin::k_first_resume_run);
    EXPECT_TRUE(spin.spinning());
}

// A process-private semaphore for the waits below.
class local_semaphore {
public:
    local_semaphore() { ::sem_init(&m_sem, 0, 0); }
    local_semaphore(const local_semaphore&) = delete;
    local_semaphore& operator=(const local_semaphore&) = delete;
    ~local_semaphore() { ::sem_destroy(&m_sem); }
    sem_t* get() noexcept { return &m_sem; }
    int value() noexcept
    {
        int v = -1;
        ::sem_getvalue(&m_sem, &v);
        return v;
    }

private:
    sem_t m_sem{};
};

// A post that is already there is taken at once and says nothing about
// whether spinning pays: neither the budget nor the way back changes.
TEST(AdaptiveSpinWait, APostAlreadyThereIsTakenWithoutLearning)
{
    local_semaphore semaphore;
    adaptive_spin spinning;
    adaptive_spin sleeping;
    miss_until_sleeping(sleeping);
    for (std::uint32_t i = 0; i < 2 * adaptive_spin::k_longest_resume_run; ++i) {
        ::sem_post(semaphore.get());
        ASSERT_TRUE(spinning.wait(semaphore.get()));
        ::sem_post(semaphore.get());
        ASSERT_TRUE(sleeping.wait(semaphore.get()));
    }
    EXPECT_EQ(semaphore.value(), 0);
    EXPECT_EQ(spinning.budget(), adaptive_spin::k_longest_spin);
    EXPECT_FALSE(sleeping.spinning());
}

// Posts from another thread, however they fall against the spin, are each
// taken exactly once, with spinning on and off.
TEST(AdaptiveSpinWait, EveryPostFromAnotherThreadIsTakenOnce)
{
    constexpr int k_posts = 2000;
    for (const bool spin_first : {true, false}) {
        SCOPED_TRACE(spin_first ? "spinning" : "sleeping");
        local_semaphore semaphore;
        adaptive_spin spin;
        if (!spin_first)
            miss_until_sleeping(spin);
        std::jthread poster([&semaphore] {
            for (int i = 0; i < k_posts; ++i)
                ::sem_post(semaphore.get());
        });
        int taken = 0;
        while (taken < k_posts && spin.wait(semaphore.get()))
            ++taken;
        poster.join();
        EXPECT_EQ(taken, k_posts);
        EXPECT_EQ(semaphore.value(), 0);
    }
}

// The hook hears of a sleep only when the wait would really sleep: not for
// a post already there, and after the spin, whether spinning is on or off.
// Here the hook itself posts, so the sleep it announces ends at once.
class posting_hook final : public ipc_rpc::impl::before_sleep {
public:
    explicit posting_hook(sem_t* semaphore) noexcept : m_semaphore(semaphore) {}
    void about_to_sleep() noexcept override
    {
        ++told;
        ::sem_post(m_semaphore);
    }
    int told = 0;

private:
    sem_t* m_semaphore;
};

TEST(AdaptiveSpinWait, TheHookHearsOnlyOfWaitsThatSleep)
{
    for (const bool spin_first : {true, false}) {
        SCOPED_TRACE(spin_first ? "spinning" : "sleeping");
        local_semaphore semaphore;
        adaptive_spin spin;
        if (!spin_first)
            miss_until_sleeping(spin);
        posting_hook hook(semaphore.get());
        ::sem_post(semaphore.get());
        ASSERT_TRUE(spin.wait(semaphore.get(), &hook));
        EXPECT_EQ(hook.told, 0) << "a post already there needs no sleep";
        ASSERT_TRUE(spin.wait(semaphore.get(), &hook));
        EXPECT_EQ(hook.told, 1);
        EXPECT_EQ(semaphore.value(), 0);
    }
}

} // namespace

// Lines that peers cause at will on many threads: the first of a place and
// user is logged in full, the rest counted; the counts come out with the
// next occurrence after their interval or at a flush, and no occurrence is
// lost or counted twice however many threads add to them. A timer writes a
// count that falls due without a later line to carry it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "gds_helper/throttled_lines.h"
#include "gds_helper/throttled_summary_timer.h"
#include "support/category_log_capture.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace {

using gds_helper::log::throttled_lines;
using gds_helper::log::throttled_site;
using namespace std::chrono_literals;

constexpr throttled_site k_refusal_site{spdlog::level::warn, gds_helper::log::k_category_default, "refusals"};
constexpr throttled_site k_fault_site{spdlog::level::err, gds_helper::log::k_category_ipc, "faults"};

// A clock of the test that any thread may move on.
class shared_test_clock {
public:
    throttled_lines::clock::time_point now() const
    {
        return throttled_lines::clock::time_point(throttled_lines::clock::duration(m_ticks.load()));
    }
    void advance(throttled_lines::clock::duration by) { m_ticks += by.count(); }

private:
    std::atomic<throttled_lines::clock::rep> m_ticks{0};
};

// The summaries written, by place and user, in order.
class written_summaries {
public:
    struct summary {
        const throttled_site* site;
        std::uint64_t subject;
        std::uint64_t count;
        bool operator==(const summary&) const = default;
    };

    throttled_lines::summary_writer writer()
    {
        return [this](const throttled_site& site, const throttled_lines::folded& counts) {
            std::lock_guard lock(m_mutex);
            m_written.push_back({&site, counts.key.subject, counts.count});
        };
    }
    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_written.size();
    }
    std::vector<summary> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_written, {});
    }

private:
    std::mutex m_mutex;
    std::vector<summary> m_written;
};

class ThrottledLines : public ::testing::Test {
protected:
    static constexpr auto k_interval = 10s;

    shared_test_clock clock;
    written_summaries written;
    throttled_lines lines{k_interval, [this] { return clock.now(); }, written.writer()};
};

using summary = written_summaries::summary;

TEST_F(ThrottledLines, FirstOfEachPlaceAndUserInFullTheRestInASummaryWithTheNextOccurrenceAfterTheInterval)
{
    EXPECT_TRUE(lines.admit(k_refusal_site, 1000));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(lines.admit(k_refusal_site, 1000));
    EXPECT_TRUE(lines.admit(k_refusal_site, 1001)) << "another user";
    EXPECT_TRUE(lines.admit(k_fault_site, 1000)) << "another place";
    EXPECT_TRUE(lines.admit(k_fault_site, throttled_lines::k_no_subject)) << "an unknown user";

    clock.advance(k_interval - 1ms);
    EXPECT_FALSE(lines.admit(k_fault_site, 1000));
    EXPECT_TRUE(written.take().empty()) << "nothing before the interval ends";

    clock.advance(1ms);
    EXPECT_FALSE(lines.admit(k_fault_site, 1000)) << "still going on: counted";
    EXPECT_EQ(written.take(), (std::vector<summary>{{&k_refusal_site, 1000, 3}, {&k_fault_site, 1000, 1}}))
        << "written by an occurrence at any place; places and users without a count have no summary";

    lines.flush();
    EXPECT_EQ(written.take(), (std::vector<summary>{{&k_fault_site, 1000, 1}})) << "the one of the new interval";
    EXPECT_TRUE(lines.admit(k_fault_site, 1000)) << "a flush starts afresh";
    EXPECT_TRUE(lines.admit(k_refusal_site, 1000));
}

TEST_F(ThrottledLines, AQuietIntervalForgetsTheKeyWithoutASummary)
{
    EXPECT_TRUE(lines.admit(k_refusal_site, 1000));
    clock.advance(k_interval);
    EXPECT_TRUE(lines.admit(k_refusal_site, 1000)) << "nothing counted in the last interval: in full again";
    EXPECT_TRUE(written.take().empty());
}

// However many lines a place writes, for however many users and intervals,
// the table that names the places keeps one entry for it.
TEST_F(ThrottledLines, TheSiteTableKeepsOneEntryPerPlace)
{
    constexpr throttled_site k_allowing_site{spdlog::level::info, gds_helper::log::k_category_default, "opens", 16};
    for (int i = 0; i < 20000; ++i) {
        const auto user = 1000 + static_cast<std::uint64_t>(i % 7);
        (void)lines.admit(k_refusal_site, user);
        (void)lines.admit(k_fault_site, throttled_lines::k_no_subject);
        (void)lines.admit(k_allowing_site, user);
        if (i % 2000 == 1999)
            clock.advance(k_interval);
    }
    EXPECT_EQ(lines.site_entries(), 3u);
    lines.flush();
    EXPECT_EQ(lines.site_entries(), 3u) << "a place keeps its entry for good";
}

// A place with an allowance writes that many lines in full per interval and
// user, then counts the rest.
TEST_F(ThrottledLines, APlaceWithAnAllowanceWritesThatManyInFull)
{
    constexpr throttled_site k_allowing_site{spdlog::level::info, gds_helper::log::k_category_default, "opens", 16};
    int in_full = 0;
    for (int i = 0; i < 100; ++i)
        in_full += lines.admit(k_allowing_site, 1000) ? 1 : 0;
    EXPECT_EQ(in_full, 16);
    EXPECT_TRUE(lines.admit(k_allowing_site, 1001)) << "another user has an allowance of its own";
    clock.advance(k_interval);
    lines.write_due();
    EXPECT_EQ(written.take(), (std::vector<summary>{{&k_allowing_site, 1000, 84}}));
}

// Nothing else happens after a storm: its count comes out all the same,
// once its interval has ended, from the timer. The timer looks again an
// interval of the lines' clock later at most, in real time: a short one here.
TEST(ThrottledSummaryTimer, WritesADueCountWithoutALaterLine)
{
    constexpr auto k_short = 50ms;
    shared_test_clock clock;
    written_summaries written;
    throttled_lines lines{k_short, [&clock] { return clock.now(); }, written.writer()};
    const gds_helper::log::throttled_summary_timer timer(lines);
    EXPECT_TRUE(lines.admit(k_refusal_site, 1000));
    for (int i = 0; i < 41; ++i)
        EXPECT_FALSE(lines.admit(k_refusal_site, 1000));
    EXPECT_TRUE(lines.admit(k_fault_site, 1001));
    EXPECT_FALSE(lines.admit(k_fault_site, 1001));
    EXPECT_EQ(written.size(), 0u) << "nothing due yet";

    clock.advance(k_short);
    ASSERT_TRUE(test_support::eventually([&] { return written.size() == 2; }));
    EXPECT_EQ(written.take(), (std::vector<summary>{{&k_refusal_site, 1000, 41}, {&k_fault_site, 1001, 1}}));
}

// Four threads, two users, and the clock moved on now and then by one of
// them: every occurrence is either logged in full or in exactly one count.
TEST_F(ThrottledLines, ThreadsCountEveryOccurrenceOnce)
{
    constexpr int k_threads = 4;
    constexpr int k_per_thread = 5000;
    std::array<std::array<std::atomic<std::uint64_t>, 2>, 2> in_full{};   // [site][user]
    std::vector<std::jthread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            const std::uint64_t user = 1000 + static_cast<std::uint64_t>(t % 2);
            for (int i = 0; i < k_per_thread; ++i) {
                const bool fault = i % 3 == 0;
                if (lines.admit(fault ? k_fault_site : k_refusal_site, user))
                    ++in_full[fault ? 1 : 0][user - 1000];
                if (t == 0 && i % 500 == 499)
                    clock.advance(k_interval / 3);
            }
        });
    }
    threads.clear();
    lines.flush();

    std::map<std::tuple<const throttled_site*, std::uint64_t>, std::uint64_t> counted;
    for (const auto& s : written.take())
        counted[{s.site, s.subject}] += s.count;
    const std::uint64_t faults_per_thread = (k_per_thread + 2) / 3;
    for (std::uint64_t user = 1000; user <= 1001; ++user) {
        const auto refusals = in_full[0][user - 1000].load() + counted[{&k_refusal_site, user}];
        const auto faults = in_full[1][user - 1000].load() + counted[{&k_fault_site, user}];
        EXPECT_EQ(refusals, 2 * (k_per_thread - faults_per_thread)) << "user " << user;
        EXPECT_EQ(faults, 2 * faults_per_thread) << "user " << user;
        EXPECT_GE(in_full[0][user - 1000].load(), 1u) << "user " << user;
    }
}

// Through the macro and the process's own instance, into the loggers: the
// first line in full, a summary naming the count, the place's level and
// category, and the user; a disabled level counts nothing.
TEST(ThrottledLinesMacro, LogsTheFirstInFullAndTheCountAtTheFlush)
{
    test_support::child_process child([] {
        test_support::category_log_capture logs;
        int failures = 0;
        const auto expect = [&](bool ok, const char* what) {
            if (!ok) {
                ++failures;
                std::fprintf(stderr, "child check failed: %s\n", what);
            }
        };
        for (int i = 0; i < 100; ++i)
            BRUMO_LOG_THROTTLED(std::uint64_t{1000}, "test refusals", spdlog::level::warn,
                                gds_helper::log::k_category_default, "Refused number {}.", i);
        logs.set_ipc_level(spdlog::level::info);
        for (int i = 0; i < 5; ++i)
            BRUMO_LOG_THROTTLED(throttled_lines::k_no_subject, "test faults", spdlog::level::debug,
                                gds_helper::log::k_category_ipc, "Fault number {}.", i);
        logs.set_ipc_level(spdlog::level::debug);
        for (int i = 5; i < 8; ++i)
            BRUMO_LOG_THROTTLED(throttled_lines::k_no_subject, "test faults", spdlog::level::debug,
                                gds_helper::log::k_category_ipc, "Fault number {}.", i);
        expect(logs.default_lines() == std::vector<std::string>{"warning Refused number 0."}, "only the first refusal");
        expect(logs.ipc_lines() == std::vector<std::string>{"debug Fault number 5."},
               "the first fault of an enabled level");

        throttled_lines::process().flush();
        const auto refusals = logs.default_lines();
        expect(refusals.size() == 2 && refusals[1].starts_with("warning 99 more test refusals of uid 1000 in the last ") &&
                   refusals[1].ends_with(" s were not logged one by one."),
               "the refusals' summary");
        const auto faults = logs.ipc_lines();
        expect(faults.size() == 2 && faults[1].starts_with("debug 2 more test faults in the last "),
               "the faults' summary, without a user");
        return failures == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.wait(30s), 0);
}

} // namespace

/*
 * Runs the section profiler, its report lines and the rate counter on a clock that moves only when
 * a test advances it, so times can be compared exactly. Sections are opened and closed in a
 * profile that builds a tree of names with call counts and times. flatten and the report functions
 * then turn that tree into lists and text. Both fixtures swap a process-side clock function and
 * must put the old one back, or later tests would run on the fake time.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_pipeline/img/fourcc.h"
#include "image_pipeline/pipe/pipe_functions.h"
#include "image_pipeline/pipe/rate_counter.h"
#include "image_pipeline/profiler/transform_profiler.h"
#include "image_pipeline/pipe/transform_state.h"

namespace {

using img_pipe::transform_profiler;
using entry = transform_profiler::report_entry;

std::atomic<std::int64_t> g_fake_now{0};

// A plain function rather than a capturing lambda, because it is handed over as a function to
// call; that is why the time sits in a global.
std::int64_t fake_clock()
{
    return g_fake_now.load();
}

// A profile made current on this thread, on the fake clock.
class ProfilerTest : public ::testing::Test {
protected:
    // The old clock and the old current profile are kept for the destructor. The thread's current
    // profile is what profile_scope records into, while begin_section is given its profile
    // directly.
    ProfilerTest() : m_profile(transform_profiler::create())
    {
        g_fake_now = 1'000'000;
        m_previous_clock = img_pipe::set_profiler_clock(fake_clock);
        m_previous_profile = transform_profiler::set_current(m_profile.get());
    }
    ~ProfilerTest() override
    {
        // This runs before m_profile is destroyed, so the thread is never left pointing at a
        // deleted profile.
        transform_profiler::set_current(m_previous_profile);
        img_pipe::set_profiler_clock(m_previous_clock);
    }

    transform_profiler* profile() { return m_profile.get(); }

    // Opens `name`, advances the clock by `us`, closes it.
    transform_profiler::section* timed(std::string_view name, std::int64_t us)
    {
        // The result is null when there is no room for a new name. end_section accepts null, so
        // the limit tests can use this helper without a check.
        transform_profiler::section* s = transform_profiler::begin_section(profile(), name);
        g_fake_now += us;
        transform_profiler::end_section(s);
        return s;
    }

    img_pipe::transform_profiler_ptr m_profile;
    img_pipe::profiler_clock_fn m_previous_clock = nullptr;
    transform_profiler* m_previous_profile = nullptr;
};

// A is open for 10 + 30 us in each of two rounds, which gives 80 in total. B takes 60 of them, so
// 20 remain as A's own time.
TEST_F(ProfilerTest, NestedSectionsAccumulateTimeAndCalls)
{
    for (int i = 0; i < 2; ++i) {
        transform_profiler::section* a = transform_profiler::begin_section(profile(), "A");
        g_fake_now += 10;
        timed("B", 30);
        transform_profiler::end_section(a);
    }
    ASSERT_EQ(profile()->section_count, 2u);
    const transform_profiler::section* a = profile()->roots[0];
    ASSERT_NE(a, nullptr);
    // The second round must find A by its name again; a second root here would mean it was added
    // twice.
    EXPECT_EQ(profile()->roots[1], nullptr);
    EXPECT_EQ(a->call_count, 2u);
    EXPECT_EQ(a->total_us, 80);
    ASSERT_NE(a->children[0], nullptr);
    EXPECT_EQ(a->children[0]->call_count, 2u);
    EXPECT_EQ(a->children[0]->total_us, 60);
    EXPECT_EQ(a->children[0]->parent, a);
    EXPECT_EQ(profile()->current_section, nullptr);

    // One list per root, with a parent ahead of its children and depth counted from 0.
    const auto lists = transform_profiler::flatten(profile());
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 2u);
    EXPECT_EQ(lists[0][0].name, "A");
    EXPECT_EQ(lists[0][0].self_us, 20);
    EXPECT_EQ(lists[0][0].depth, 0u);
    EXPECT_EQ(lists[0][1].name, "B");
    EXPECT_EQ(lists[0][1].depth, 1u);
}

TEST_F(ProfilerTest, ScopeClosesOnEveryWayOutAndDoesNothingWithoutAProfile)
{
    // The early return leaves after 5 us and the full run after 10, so two calls add up to 15.
    // Both ways out must leave no section open.
    auto body = [](bool leave_early) {
        img_pipe::profile_scope scope("transform_pipe");
        g_fake_now += 5;
        if (leave_early)
            return;
        g_fake_now += 5;
    };
    body(true);
    body(false);
    ASSERT_NE(profile()->roots[0], nullptr);
    EXPECT_EQ(profile()->roots[0]->call_count, 2u);
    EXPECT_EQ(profile()->roots[0]->total_us, 15);
    EXPECT_EQ(profile()->current_section, nullptr);

    // With no current profile the scope must record nothing, so the count stays at the 2 calls
    // from before.
    transform_profiler::set_current(nullptr);
    body(false);
    EXPECT_EQ(profile()->section_count, 1u);
    EXPECT_EQ(profile()->roots[0]->call_count, 2u);
}

TEST_F(ProfilerTest, ConversionSectionsNameBothImagesWithTheirBufferSizes)
{
    // Sized exactly for 640 x 4 pixels of two bytes and of one byte. These are the 5120 and 2560
    // in the expected name.
    std::vector<std::uint8_t> words(640 * 4 * 2), bytes(640 * 4);
    const img::img_descriptor src =
        img::make_img_descriptor(img_pipe::make_img_type(img::fcc::Y16, 640, 4), words.data());
    const img::img_descriptor dst =
        img::make_img_descriptor(img_pipe::make_img_type(img::fcc::Y800, 640, 4), bytes.data());
    auto state = img_pipe::create_transform_state();
    // A new state has an empty list of function sets, so the list is updated before the conversion
    // runs.
    state->update_function_sets({});
    ASSERT_TRUE(img_pipe::functions::transform_image(*state, dst, src));
    const auto lists = transform_profiler::flatten(profile());
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_FALSE(lists[0].empty());
    EXPECT_EQ(lists[0][0].name, "transform_image [Mono16] (640/4) [5120] -> [Mono8] (640/4) [2560]");
}

TEST_F(ProfilerTest, LongNamesAreCutTo127AndFoundAgain)
{
    // Both calls pass 200 characters. The lookup must compare the cut name: comparing the full one
    // would miss the stored 127 characters and add a second section.
    const std::string name(200, 'n');
    timed(name, 1);
    timed(name, 1);
    ASSERT_EQ(profile()->section_count, 1u);
    EXPECT_EQ(profile()->roots[0]->name_length, 127u);
    EXPECT_EQ(profile()->roots[0]->call_count, 2u);
    EXPECT_EQ(transform_profiler::flatten(profile())[0][0].name, std::string(127, 'n'));
}

TEST_F(ProfilerTest, ThirtyThirdChildIsNotRecordedAndTheParentStaysOpen)
{
    transform_profiler::section* parent = transform_profiler::begin_section(profile(), "parent");
    for (int i = 0; i < 32; ++i)
        ASSERT_NE(timed("child" + std::to_string(i), 1), nullptr);
    // A parent holds 32 children. The refused one must not become current either, or the
    // end_section of the parent below would no longer match.
    EXPECT_EQ(transform_profiler::begin_section(profile(), "child32"), nullptr);
    EXPECT_EQ(profile()->current_section, parent);
    EXPECT_NE(timed("child5", 1), nullptr) << "known names are still found";
    transform_profiler::end_section(parent);
    // The parent and its 32 children; neither the refused name nor the repeated one adds a record.
    EXPECT_EQ(profile()->section_count, 33u);
}

TEST_F(ProfilerTest, RecordsRunOutAfter128Sections)
{
    // 32 roots with 3 children each: all 128 records.
    for (int r = 0; r < 32; ++r) {
        transform_profiler::section* root = transform_profiler::begin_section(profile(), "root" + std::to_string(r));
        ASSERT_NE(root, nullptr);
        for (int c = 0; c < 3; ++c)
            ASSERT_NE(timed("c" + std::to_string(c), 1), nullptr);
        // In the last round 32 * (1 + 3) = 128 records are in use. This root has just three
        // children, so the refusal comes from the records and not from its child slots.
        if (r == 31) {
            EXPECT_EQ(transform_profiler::begin_section(profile(), "one_more"), nullptr);
            EXPECT_EQ(profile()->current_section, root);
        }
        transform_profiler::end_section(root);
    }
    EXPECT_EQ(profile()->section_count, 128u);
    EXPECT_EQ(transform_profiler::begin_section(profile(), "root33"), nullptr) << "root slots are full too";

    // After a reset the same profile can be filled again, and a new section starts its time from
    // zero.
    transform_profiler::reset(profile());
    EXPECT_EQ(profile()->section_count, 0u);
    EXPECT_EQ(profile()->roots[0], nullptr);
    EXPECT_EQ(timed("after_reset", 4)->total_us, 4);
}

TEST_F(ProfilerTest, SectionsOfAnotherProfileAreNotClosedHere)
{
    img_pipe::transform_profiler_ptr other(transform_profiler::create());
    transform_profiler::section* foreign = transform_profiler::begin_section(other.get(), "foreign");
    transform_profiler::section* mine = transform_profiler::begin_section(profile(), "mine");
    // end_section is given no profile. The foreign section is not the one open in the current
    // profile, so it must stay uncounted and "mine" must stay open.
    transform_profiler::end_section(foreign);
    EXPECT_EQ(foreign->call_count, 0u);
    EXPECT_EQ(profile()->current_section, mine);
    transform_profiler::end_section(mine);
    transform_profiler::end_section(nullptr);
    EXPECT_EQ(mine->call_count, 1u);
}

TEST_F(ProfilerTest, ReportLeavesOutWhatWasNotCalledAndGivesShares)
{
    // The pipe is open for 200 us, 50 of them in apply_lut. Shares are of own time: 150 / 200 is
    // 75 % and 50 / 200 is 25 %.
    transform_profiler::section* pipe = transform_profiler::begin_section(profile(), "transform_pipe");
    g_fake_now += 150;
    timed("apply_lut", 50);
    transform_profiler::end_section(pipe);
    // A root opened but never closed has no calls: no lines.
    transform_profiler::begin_section(profile(), "never_closed");

    const auto collected = img_pipe::collect_profile_report(profile());
    ASSERT_EQ(collected.size(), 1u);
    ASSERT_EQ(collected[0].size(), 2u);
    EXPECT_FLOAT_EQ(collected[0][0].percent, 75.0f);
    EXPECT_FLOAT_EQ(collected[0][1].percent, 25.0f);
    const auto lines = img_pipe::format_profile_report(profile());
    ASSERT_EQ(lines.size(), 2u);
    // Position 0 means the line starts with this text. Each depth level indents by two spaces.
    EXPECT_EQ(lines[0].find("{transform_pipe}"), 0u);
    EXPECT_EQ(lines[1].find("  {apply_lut}"), 0u);
}

struct line_case {
    const char* name;
    // The values are, in order: name, total time, own time, calls, depth and percent.
    entry input;
    std::string expected;
};

std::string padded(std::string prefix)
{
    // Fills up to column 54, where the counts begin. A longer prefix would be cut here, so the
    // cases at or beyond that width spell out their text.
    prefix.resize(54, ' ');
    return prefix;
}

// Times are means per call: 300 us over 3 calls prints 100us, and own time 180 prints 60us after
// the slash. The slash part is left out when both are equal. Depth 200 would need 400 spaces, more
// than a line holds, and gives an empty string.
const line_case k_line_cases[] = {
    {"self_equals_total", {"transform_pipe", 300, 300, 3, 0, 100.0f},
     padded("{transform_pipe}") + " #   3 time=               100us, 100.00%"},
    {"children_take_time", {"transform_pipe", 300, 180, 3, 0, 60.0f},
     padded("{transform_pipe}") + " #   3 time=    100us /     60us,  60.00%"},
    {"indented_by_depth", {"apply_lut", 40, 40, 2, 2, 12.5f}, padded("    {apply_lut}") + " #   2 time=                20us,  12.50%"},
    {"prefix_of_exactly_54", {std::string(52, 'x'), 10, 10, 1, 0, 1.0f},
     "{" + std::string(52, 'x') + "}" + " " + " #   1 time=                10us,   1.00%"},
    {"prefix_beyond_54_keeps_its_width", {std::string(58, 'y'), 10, 10, 1, 0, 1.0f},
     "{" + std::string(58, 'y') + "}" + std::string(6, ' ') + " #   1 time=                10us,   1.00%"},
    {"indent_past_the_buffer_gives_no_line", {"deep", 1, 1, 1, 200, 0.0f}, ""},
};

TEST(ProfileLine, FormatsCountsInOneColumn)
{
    for (const auto& c : k_line_cases)
        EXPECT_EQ(img_pipe::format_profile_line(c.input), c.expected) << c.name;
}

TEST(ProfileLine, LongNamesStayWithinTheLineBuffer)
{
    // Depth 50 gives 100 spaces and the braced name 129 characters. Those 229 must survive whole,
    // whatever happens to the rest of the line within 255.
    const std::string line = img_pipe::format_profile_line({std::string(127, 'z'), 1'000'000'000, 1, 7, 50, 99.5f});
    EXPECT_LE(line.size(), 255u);
    EXPECT_EQ(line.find(std::string(100, ' ') + "{" + std::string(127, 'z') + "}"), 0u);
}

class RateCounterTest : public ::testing::Test {
protected:
    RateCounterTest() { m_previous = img_pipe::set_profiler_clock(fake_clock); }
    ~RateCounterTest() override { img_pipe::set_profiler_clock(m_previous); }

    // One item of `item_us` ending at the current time plus `gap_us`.
    bool item(img_pipe::rate_counter& counter, std::int64_t gap_us, std::int64_t item_us)
    {
        g_fake_now += gap_us;
        // The start is stamped before the clock moves on, so update sees an item that took item_us
        // and ends now. Its argument is the window length in microseconds.
        counter.item_start_us = g_fake_now;
        g_fake_now += item_us;
        return counter.update(3'000'000);
    }

    img_pipe::profiler_clock_fn m_previous = nullptr;
};

TEST_F(RateCounterTest, CompletesOneWindowPerThreeSeconds)
{
    g_fake_now = 5'000'000;
    img_pipe::rate_counter counter;
    EXPECT_FALSE(item(counter, 0, 1000)) << "the first call only starts the window";
    EXPECT_EQ(counter.count, 1);
    std::vector<int> completed_at;
    for (int i = 1; i <= 70; ++i) {
        if (item(counter, 99'000, 1000))
            completed_at.push_back(i);
    }
    // 100 ms per item: windows end on the 30th item after each start.
    EXPECT_EQ(completed_at, (std::vector<int>{30, 60}));
    // This is the rate of the second window: items 31 to 60 in 3 s, or 10 per second. Items 61 to
    // 70 are the 10 counted since.
    EXPECT_DOUBLE_EQ(counter.rate, 30 * 1'000'000.0 / 3'000'000.0);
    EXPECT_EQ(counter.mean_us, 1000);
    EXPECT_EQ(counter.count, 10);
}

TEST_F(RateCounterTest, NeverDividesByAnEmptyWindow)
{
    g_fake_now = 1;
    img_pipe::rate_counter counter;
    counter.item_start_us = g_fake_now;
    EXPECT_FALSE(counter.update(0));
    // A window length of 0 is reached at once, but with no time elapsed there is nothing to divide
    // by. The item is still counted, so the third call reports 3 items in 10 us.
    EXPECT_FALSE(counter.update(0)) << "no time has passed";
    g_fake_now += 10;
    EXPECT_TRUE(counter.update(0));
    EXPECT_DOUBLE_EQ(counter.rate, 3 * 1'000'000.0 / 10);
}

} // namespace

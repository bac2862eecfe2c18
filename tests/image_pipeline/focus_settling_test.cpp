// When the focus search may judge a frame: once the block shows the
// position asked for and frames delivered after the service applied it have
// passed, and once the lens has come to rest away from where it was.
#include "image_pipeline/auto/focus_settling.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace focus_settling_test {
namespace {

using auto_alg::focus_settling;

struct shown_frame {
    std::int32_t block;      // the position the block holds
    std::int64_t applied_ns; // when the service last applied one, as the block records it
    std::int64_t captured_ns;
    bool shows;
};

struct shows_case {
    const char* name;
    bool start; // the search starts at 300 with the first frame; else it asks for 400
    std::int64_t applied_before_ns;
    std::int64_t frame_interval_ns;
    std::vector<shown_frame> frames;
};

const shows_case k_shows_cases[] = {
    // A client wrote 300 just before Once (recorded at 1000): the frames in
    // the consumer's hands captured before that show the old position.
    {"start_counts_frames_captured_after_the_write", true, 1000, 33'000'000,
     {{300, 1000, 900, false},
      {300, 1000, 990, false},
      {300, 1000, 1010, false},
      {300, 1000, 1020, false},
      {300, 1000, 1030, false},
      {300, 1000, 1040, true},
      {300, 1000, 1050, true}}},
    // The block may show the position before it records the application;
    // frames captured before the application do not count.
    {"request_counts_frames_captured_after_its_application", false, 1000, 33'000'000,
     {{300, 1000, 1100, false},
      {400, 1000, 1200, false},
      {400, 2000, 1900, false},
      {400, 2000, 2100, false},
      {400, 2000, 2200, false},
      {400, 2000, 2300, false},
      {400, 2000, 2400, true}}},
    // A clock set back between two applications.
    {"an_application_earlier_by_the_clock_counts", false, 5000, 33'000'000,
     {{400, 3000, 3100, false}, {400, 3000, 3200, false}, {400, 3000, 3300, false}, {400, 3000, 3400, true}}},
    {"without_times_frames_after_the_block_shows_it", false, 0, 33'000'000,
     {{300, 0, 0, false}, {400, 0, 0, false}, {400, 0, 0, false}, {400, 0, 0, false}, {400, 0, 0, true}}},
    // A position that never shows: after 10 frames and 2 s.
    {"never_shown_after_ten_frames_of_a_quarter_second", false, 1000, 250'000'000,
     {{300, 1000, 1100, false},
      {300, 1000, 1200, false},
      {300, 1000, 1300, false},
      {300, 1000, 1400, false},
      {300, 1000, 1500, false},
      {300, 1000, 1600, false},
      {300, 1000, 1700, false},
      {300, 1000, 1800, false},
      {300, 1000, 1900, false},
      {300, 1000, 2000, true}}},
};

TEST(FocusSettling, ShowsThePositionOnceFramesCapturedAfterItsApplicationPassed)
{
    for (const shows_case& c : k_shows_cases) {
        SCOPED_TRACE(c.name);
        focus_settling settling;
        std::int64_t now_ns = 1'000'000'000;
        auto_alg::auto_params p;
        if (c.start) {
            p.focus = c.frames.front().block;
            p.focus_applied_ns = c.applied_before_ns;
            p.capture_time_ns = c.frames.front().captured_ns;
            p.time_ns = now_ns;
            settling.starting(p, 1000);
        } else {
            settling.requested(400, c.applied_before_ns, now_ns, 1000);
        }
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const shown_frame& f = c.frames[i];
            p.focus = f.block;
            p.focus_applied_ns = f.applied_ns;
            p.capture_time_ns = f.captured_ns;
            p.time_ns = now_ns += c.frame_interval_ns;
            EXPECT_EQ(settling.shows(p), f.shows) << "frame " << i;
        }
    }
}

TEST(FocusSettling, APositionThatNeverShowsWaitsTwoSecondsAlsoOnFastFrames)
{
    focus_settling settling;
    settling.requested(400, 1000, 0, 1000);
    auto_alg::auto_params p;
    p.focus = 300;
    p.focus_applied_ns = 1000;
    int frames = 0;
    for (; frames < 5000; ++frames) {
        p.time_ns = (frames + 1) * 1'000'000;
        if (settling.shows(p))
            break;
    }
    EXPECT_EQ(frames + 1, 2000);
}

struct rest_case {
    const char* name;
    std::vector<std::int64_t> sharpness;
    int judged; // the sample judged, counting from 1
};

// The search moved on from a frame of sharpness 1000.
const rest_case k_rest_cases[] = {
    {"four_equal_samples", {5000, 5000, 5000, 5000}, 4},
    {"a_lens_that_arrives", {2000, 3000, 4000, 5000, 5000, 5000, 5000}, 7},
    {"within_a_32nd", {5000, 5150, 5000, 5100}, 4},
    // Three samples agree as the lens passes the sharpest position.
    {"three_agreeing_samples_on_the_way", {3000, 5000, 5000, 5000, 3500, 2500, 2500, 2500, 2500}, 9},
    {"beyond_a_32nd", {5000, 5200, 5000, 5000, 5000, 5000}, 6},
    // Frames that waited in the driver's queue show the lens where it was.
    {"frames_of_the_lens_before_it_moved", {1000, 1000, 1010, 1000, 1000, 5000, 5000, 5000, 5000}, 9},
    // As sharp as before: judged after sixteen samples; a lens that never
    // comes to rest ten samples after the frames showed it move.
    {"as_sharp_as_before", std::vector<std::int64_t>(20, 1000), 17},
    {"a_lens_that_never_comes_to_rest",
     {1000, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000, 13000, 14000}, 13},
};

TEST(FocusSettling, JudgesOnceFourFramesInARowAgreeAwayFromTheFrameBeforeTheMove)
{
    for (const rest_case& c : k_rest_cases) {
        SCOPED_TRACE(c.name);
        focus_settling settling;
        settling.requested(400, 0, 0, 1000);
        auto_alg::auto_params p;
        p.focus = 400;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(settling.shows(p), i == 3);
        int judged = 0;
        for (std::size_t i = 0; i < c.sharpness.size() && judged == 0; ++i)
            if (settling.at_rest(c.sharpness[i]))
                judged = static_cast<int>(i) + 1;
        EXPECT_EQ(judged, c.judged);
    }
}

} // namespace
} // namespace focus_settling_test

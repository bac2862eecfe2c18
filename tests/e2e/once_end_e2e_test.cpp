// A one-push automatic function ends in bounded time, seen through the
// installed .cti over the simulated scene: a white balance whose blue needs
// more than the largest ratio ends there, a focus search whose consumer
// goes away mid-search leaves the next consumer with FocusAuto Off and a
// Focus it may write, and a focus search started right after a write of
// Focus, on a camera that shows the lens where it was for a frame or two
// more, ends at the sharpest position all the same.
#include <chrono>
#include <cmath>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scene_fixture.h"
#include "support/eventually.h"

namespace v4l2drv_service_test {
namespace {

// Bayer cameras whose blue is a fifth and a tenth of their green, beyond the
// white balance's largest ratio of 255 / 64; a camera with a lens whose
// sharpest position is 200, away from where it starts, and which applies
// written controls two frames late; and two whose lens rests at the
// sharpest position, 200, applying written controls one and two frames
// late.
constexpr const char* k_cameras = R"({
  "cameras": [
    {"name": "blue20", "serial": "WB20", "pattern": "scene",
     "formats": [{"fourcc": "RGGB", "sizes": [{"width": 320, "height": 240, "fps": [200]}]}],
     "scene": {"brightness": 120, "red": 0.5, "blue": 0.2}},
    {"name": "blue10", "serial": "WB10", "pattern": "scene",
     "formats": [{"fourcc": "RGGB", "sizes": [{"width": 320, "height": 240, "fps": [200]}]}],
     "scene": {"brightness": 120, "red": 0.5, "blue": 0.1}},
    {"name": "lens", "serial": "F1", "pattern": "scene", "control_delay_frames": 2,
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [30]}]}],
     "controls": [{"id": 10094858, "name": "Focus, Absolute", "min": 0, "max": 1023, "default": 500}],
     "scene": {"brightness": 100, "best_focus": 200, "focus_depth": 50}},
    {"name": "late1", "serial": "FL1", "pattern": "scene", "control_delay_frames": 1,
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [100]}]}],
     "controls": [{"id": 10094858, "name": "Focus, Absolute", "min": 0, "max": 1023, "default": 200}],
     "scene": {"brightness": 100, "best_focus": 200, "focus_depth": 50}},
    {"name": "late2", "serial": "FL2", "pattern": "scene", "control_delay_frames": 2,
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [100]}]}],
     "controls": [{"id": 10094858, "name": "Focus, Absolute", "min": 0, "max": 1023, "default": 200}],
     "scene": {"brightness": 100, "best_focus": 200, "focus_depth": 50}}
  ]
})";

constexpr double k_best_focus = 200;

constexpr double k_largest_ratio = 255.0 / 64.0;

class OnceEndTest : public SceneTest {
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(start_service(k_cameras));
    }
};

struct balance_case {
    const char* name;
    const char* serial;
    double blue_share; // of the green
};

void PrintTo(const balance_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eWhiteBalanceOnceEnd : public OnceEndTest, public testing::WithParamInterface<balance_case> {};

// The ratios start at 1 and Once runs until it ends by itself: blue then
// stands at the largest ratio, and the ratios stay where they reached.
TEST_P(E2eWhiteBalanceOnceEnd, EndsWithBlueAtTheLargestRatio)
{
    const auto& c = GetParam();
    // The stream lasts until the mode reads Off, however many frames the
    // camera delivers before the service takes the end, and this many more.
    constexpr int k_frames_after_the_end = 40;
    const auto trace = run_scene(
        scene_args(c.serial, k_scene_bayer_rg8, k_frames_after_the_end,
                   {"--set", "BalanceWhiteAuto=Off", "--set", "BalanceRatioSelector=Red", "--set",
                    "BalanceRatio=1", "--set", "BalanceRatioSelector=Green", "--set", "BalanceRatio=1",
                    "--set", "BalanceRatioSelector=Blue", "--set", "BalanceRatio=1", "--set",
                    "BalanceWhiteAuto=Once", "--trace", "BalanceWhiteAuto", "--until", "BalanceWhiteAuto=Off",
                    "--until-seconds", std::to_string(k_until_seconds)}));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front().text("BalanceWhiteAuto"), "Once");
    const int end =
        first_frame(trace, [](const traced_frame& f) { return f.text("BalanceWhiteAuto") == "Off"; });
    ASSERT_GE(end, 0) << "BalanceWhiteAuto still reads " << trace.back().text("BalanceWhiteAuto") << " after "
                      << trace.size() << " frames (" << k_until_seconds << " s); blue / green "
                      << trace.back().means.at("blue") / trace.back().means.at("green");
    const int frames = static_cast<int>(trace.size());
    ASSERT_EQ(frames, end + k_frames_after_the_end + 1);
    // The frame that shows the last ratios may come a few frames after the
    // mode reads Off; the last frames show where the ratios stand.
    const auto& last = trace.back();
    EXPECT_NEAR(last.means.at("blue") / last.means.at("green"), c.blue_share * k_largest_ratio, 0.02);
    for (int i = end + 10; i < frames; ++i) {
        EXPECT_EQ(trace[i].text("BalanceWhiteAuto"), "Off") << "frame " << i;
        EXPECT_EQ(trace[i].means, last.means) << "frame " << i;
    }
}

const balance_case k_balance_cases[] = {
    {"blue_a_fifth_of_green", "WB20", 0.2},
    {"blue_a_tenth_of_green", "WB10", 0.1},
};

INSTANTIATE_TEST_SUITE_P(Table, E2eWhiteBalanceOnceEnd, testing::ValuesIn(k_balance_cases),
                         [](const auto& info) { return std::string(info.param.name); });

enum class departure { closes, killed };

struct focus_case {
    const char* name;
    departure how;
};

void PrintTo(const focus_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eFocusOnceEnd : public OnceEndTest, public testing::WithParamInterface<focus_case> {};

// The first consumer starts the search and goes away while it runs; the
// next one finds FocusAuto Off, writes Focus, and the lens stays there.
TEST_P(E2eFocusOnceEnd, ConsumerGoneMidSearchLeavesFocusOffAndWritable)
{
    const bool killed = GetParam().how == departure::killed;
    auto& first =
        consumer(scene_args("F1", k_scene_mono8, killed ? 100000 : 10,
                            {"--set", "FocusAuto=Once", "--trace", "FocusAuto", "--trace", "Focus"}));
    if (killed) {
        ASSERT_TRUE(test_support::eventually(
            [&] { return parse_trace(first.out()).size() >= 10 || !first.running(); },
            test_support::k_process_wait))
            << first.out() << first.err();
        ASSERT_TRUE(first.running()) << first.out() << first.err();
        first.signal(SIGKILL);
        EXPECT_FALSE(first.wait().has_value());
    } else {
        EXPECT_EQ(first.wait(k_consumer_bound), std::optional<int>(0)) << first.out() << first.err();
    }
    const auto searched = parse_trace(first.out());
    ASSERT_FALSE(searched.empty()) << first.out() << first.err();
    // Otherwise the search ended by itself and the case shows nothing.
    ASSERT_EQ(searched.back().text("FocusAuto"), "Once") << first.out();

    constexpr int k_frames = 30;
    const std::vector<std::string> next_args = scene_args(
        "F1", k_scene_mono8, k_frames,
        {"--expect", "FocusAuto=Off", "--set", "Focus=123", "--trace", "FocusAuto", "--trace", "Focus"});
    // A killed consumer's device comes free once the service has seen its
    // connection close; until then an open is refused as busy.
    std::vector<traced_frame> trace;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto& next = consumer(next_args);
        const auto status = next.wait(k_consumer_bound);
        if (status == std::optional<int>(0)) {
            trace = parse_trace(next.out());
            break;
        }
        ASSERT_TRUE(killed && next.err().find("-1005") != std::string::npos) << next.out() << next.err();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the killed consumer's device never came free";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(trace.size(), std::size_t{k_frames});
    for (const auto& frame : trace) {
        EXPECT_EQ(frame.text("FocusAuto"), "Off") << "frame " << frame.index;
        EXPECT_EQ(frame.text("Focus"), "123") << "frame " << frame.index;
    }
}

const focus_case k_focus_cases[] = {
    {"consumer_closes", departure::closes},
    {"consumer_killed", departure::killed},
};

INSTANTIATE_TEST_SUITE_P(Table, E2eFocusOnceEnd, testing::ValuesIn(k_focus_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct late_focus_case {
    const char* name;
    const char* serial;
};

void PrintTo(const late_focus_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eFocusOnceLate : public OnceEndTest, public testing::WithParamInterface<late_focus_case> {};

// Focus 300 is written and Once right after it, before the stream starts:
// the camera's first frames still show the lens at 200, the sharpest
// position. The search ends there, and the lens stays.
TEST_P(E2eFocusOnceLate, EndsAtTheSharpestPositionAfterAFocusWrittenJustBefore)
{
    constexpr int k_frames = 400;
    const auto trace = run_scene(scene_args(
        GetParam().serial, k_scene_mono8, k_frames,
        {"--set", "Focus=300", "--set", "FocusAuto=Once", "--trace", "FocusAuto", "--trace", "Focus"}));
    ASSERT_EQ(trace.size(), std::size_t{k_frames});
    std::string positions;
    for (std::size_t i = 0; i < trace.size(); ++i)
        if (i == 0 || trace[i].text("Focus") != trace[i - 1].text("Focus"))
            positions += trace[i].text("Focus") + " ";
    const int end = first_frame(trace, [](const traced_frame& f) { return f.text("FocusAuto") == "Off"; });
    ASSERT_GE(end, 0) << "FocusAuto still reads Once after " << k_frames << " frames; Focus went " << positions;
    EXPECT_NEAR(trace.back().number("Focus"), k_best_focus, 3) << "Focus went " << positions;
    for (int i = end; i < k_frames; ++i)
        EXPECT_EQ(trace[i].text("FocusAuto"), "Off") << "frame " << i;
}

const late_focus_case k_late_focus_cases[] = {
    {"one_frame_late", "FL1"},
    {"two_frames_late", "FL2"},
};

INSTANTIATE_TEST_SUITE_P(Table, E2eFocusOnceLate, testing::ValuesIn(k_late_focus_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace v4l2drv_service_test

// Exposure and gain regulated together through the installed .cti over the
// simulated scene, whose brightness follows ExposureTime x Gain: a camera
// whose Gain range reaches below 0 dB gets a too bright image into the
// tolerance band, an image whose target lies between two gain steps
// settles on one of them instead of moving back and forth, and inside the
// band the exposure takes work from the gain on a coarse exposure grid
// without going back and forth.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scene_fixture.h"

namespace v4l2drv_service_test {
namespace {

constexpr double k_reference = 128.0; // ExposureAutoReference's default
constexpr double k_band = 0.04;       // the regulator's tolerance, a share of the target

// The scene's brightness at 1 ms and unit gain that puts the target at
// `db` with the exposure at its upper limit of 10 ms.
double brightness_for(double db)
{
    return k_reference / 10.0 / std::pow(10.0, db / 20.0);
}

// Cameras of the 8207 series, Gain -12.04 to 36.09 dB (raw 1 to 255, unit
// gain at 4), in a light that makes 1 ms at 0 dB read 160, which apply
// written controls one and two frames late; cameras whose Gain has no
// converter, 1 dB a step, at their exposure's upper limit in a light whose
// target needs 5.51, 5.55 and 5.65 dB, each applying written controls at
// once, one and two frames late.
std::string cameras()
{
    std::string list;
    for (const int delay : {1, 2})
        list += fmt::format(R"({0}{{"name": "below0late{1}", "serial": "G7L{1}", "product_id": "8207", "pattern": "scene",
     "control_delay_frames": {1},
     "formats": [{{"fourcc": "GREY", "sizes": [{{"width": 320, "height": 240, "fps": [100]}}]}}],
     "controls": [{{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 100, "default": 100}},
                  {{"id": 9963795, "name": "Gain", "min": 1, "max": 255, "default": 4}}],
     "scene": {{"brightness": 160, "gain_unity": 4}}}})",
                            list.empty() ? "" : ",\n    ", delay);
    for (const char* db : {"5.51", "5.55", "5.65"})
        for (const int delay : {0, 1, 2})
            list += fmt::format(R"(,
    {{"name": "step{0}late{2}", "serial": "D{0}L{2}", "product_id": "8201", "pattern": "scene",
     "control_delay_frames": {2},
     "formats": [{{"fourcc": "GREY", "sizes": [{{"width": 320, "height": 240, "fps": [100]}}]}}],
     "controls": [{{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 100, "default": 100}},
                  {{"id": 9963795, "name": "Gain", "min": 0, "max": 30, "step": 1, "default": 0}}],
     "scene": {{"brightness": {1:.6f}, "gain_db_per_unit": 1}}}})",
                                db, brightness_for(std::stod(db)), delay);
    return R"({"cameras": [)" + list + "]}";
}

bool in_band(const traced_frame& frame)
{
    return std::abs(frame.means.at("mean") / k_reference - 1.0) <= k_band;
}

class ExposureGainTest : public SceneTest {
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(start_service(cameras()));
    }
};

struct below_zero_case {
    const char* name;
    const char* serial;
    std::vector<std::string> settings; // --set items
};

void PrintTo(const below_zero_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eGainBelowZero : public ExposureGainTest, public testing::WithParamInterface<below_zero_case> {};

// Too bright at the start; the way into the band leads below 0 dB.
TEST_P(E2eGainBelowZero, TooBrightImageReachesTheBand)
{
    std::vector<std::string> args{"--expect", fmt::format("ExposureAutoReference={}", k_reference),
                                  "--set",    "ExposureAuto=Off",
                                  "--set",    "GainAuto=Off"};
    for (const auto& setting : GetParam().settings) {
        args.push_back("--set");
        args.push_back(setting);
    }
    for (const char* traced : {"ExposureTime", "Gain"}) {
        args.push_back("--trace");
        args.push_back(traced);
    }
    // Until the image is in the band, however many frames the camera
    // delivers before the service answers, and then this many frames.
    constexpr int k_frames_after_reaching = 150;
    for (const auto& item : {std::string("--until"),
                             fmt::format("mean={}..{}", k_reference * (1 - k_band), k_reference * (1 + k_band)),
                             std::string("--until-seconds"), std::to_string(k_until_seconds)})
        args.push_back(item);
    const auto trace = run_scene(scene_args(GetParam().serial, k_scene_mono8, k_frames_after_reaching, args));
    ASSERT_FALSE(trace.empty());
    EXPECT_FALSE(in_band(trace.front())) << "the case starts in the band: " << trace.front().means.at("mean");
    const int reached = first_frame(trace, in_band);
    EXPECT_GE(reached, 0) << "after " << trace.size() << " frames (" << k_until_seconds << " s): mean "
                          << trace.back().means.at("mean") << ", ExposureTime " << trace.back().text("ExposureTime")
                          << ", Gain " << trace.back().text("Gain");
    EXPECT_TRUE(in_band(trace.back())) << "the last frame's mean " << trace.back().means.at("mean");
}

const std::vector<std::string> k_both_from_10000us_at_0dB{"ExposureTime=10000", "Gain=0", "ExposureAuto=Continuous",
                                                          "GainAuto=Continuous"};
const std::vector<std::string> k_both_from_1000us_at_3_52dB{"ExposureTime=1000", "Gain=3.52", "ExposureAuto=Continuous",
                                                            "GainAuto=Continuous"};
// Near unit gain the camera's raw steps are a third of the gain apart:
// at 1.1 ms raw 3 (-2.5 dB) lies in the band, where at 1.3 ms neither
// raw 2 nor raw 3 would.
const std::vector<std::string> k_gain_alone_from_6_02dB{"ExposureTime=1100", "Gain=6.02", "GainAuto=Continuous"};

const below_zero_case k_below_zero_cases[] = {
    {"both_from_10000us_at_0dB", "G7L1", k_both_from_10000us_at_0dB},
    {"both_from_1000us_at_3_52dB", "G7L1", k_both_from_1000us_at_3_52dB},
    {"gain_alone_from_6_02dB", "G7L1", k_gain_alone_from_6_02dB},
    {"both_from_10000us_at_0dB_2_frames_late", "G7L2", k_both_from_10000us_at_0dB},
    {"both_from_1000us_at_3_52dB_2_frames_late", "G7L2", k_both_from_1000us_at_3_52dB},
    {"gain_alone_from_6_02dB_2_frames_late", "G7L2", k_gain_alone_from_6_02dB},
};

INSTANTIATE_TEST_SUITE_P(Table, E2eGainBelowZero, testing::ValuesIn(k_below_zero_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Direction changes of a traced feature over the frames.
int reversals(const std::vector<traced_frame>& frames, const std::string& feature)
{
    int count = 0;
    double last_move = 0.0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const double move = frames[i].number(feature) - frames[i - 1].number(feature);
        if (move == 0.0 || std::isnan(move))
            continue;
        if (last_move != 0.0 && (move > 0.0) != (last_move > 0.0))
            ++count;
        last_move = move;
    }
    return count;
}

struct between_case {
    const char* name;
    const char* serial;
};

void PrintTo(const between_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eGainBetweenSteps : public ExposureGainTest, public testing::WithParamInterface<between_case> {};

// At rest the gain holds one step: after the regulator settled, neither
// the gain nor the exposure goes back and forth. Where the exposure can
// bring the image into the band below its limit, it does.
TEST_P(E2eGainBetweenSteps, SettlesOnOneStep)
{
    constexpr int k_frames = 300;
    constexpr int k_settled_frames = 200;
    const auto trace =
        run_scene(scene_args(GetParam().serial, k_scene_mono8, k_frames,
                             {"--expect", "ExposureAuto=Continuous", "--expect", "GainAuto=Continuous",
                              "--trace", "ExposureTime", "--trace", "Gain"}));
    ASSERT_EQ(trace.size(), std::size_t{k_frames});
    const std::vector<traced_frame> settled(trace.end() - k_settled_frames, trace.end());
    for (const char* feature : {"Gain", "ExposureTime"})
        EXPECT_EQ(reversals(settled, feature), 0) << feature << " in the last " << k_settled_frames
                                                  << " frames; in all " << k_frames << ": "
                                                  << reversals(trace, feature);
    for (const auto& frame : settled) {
        const double gain = frame.number("Gain");
        EXPECT_TRUE(gain == 5.0 || gain == 6.0) << "frame " << frame.index << ": Gain " << frame.text("Gain");
    }
    const traced_frame& last = settled.back();
    if (last.number("ExposureTime") < 10000.0) {
        EXPECT_TRUE(in_band(last)) << "ExposureTime " << last.text("ExposureTime") << ", mean "
                                   << last.means.at("mean");
    }
}

const between_case k_between_cases[] = {
    {"at_5_51dB", "D5.51L0"},
    {"at_5_55dB", "D5.55L0"},
    {"at_5_65dB", "D5.65L0"},
    {"at_5_51dB_a_frame_late", "D5.51L1"},
    {"at_5_55dB_a_frame_late", "D5.55L1"},
    {"at_5_65dB_a_frame_late", "D5.65L1"},
    {"at_5_51dB_2_frames_late", "D5.51L2"},
    {"at_5_55dB_2_frames_late", "D5.55L2"},
    {"at_5_65dB_2_frames_late", "D5.65L2"},
};

INSTANTIATE_TEST_SUITE_P(TargetBetween5And6dB, E2eGainBetweenSteps, testing::ValuesIn(k_between_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A camera whose exposure moves in steps of 100 us (the unit of a UVC
// camera's Exposure Time, Absolute) and whose Gain steps by 1 dB, in a light
// that makes 1200 us at 5 dB read 124, inside the band, applying written
// controls one and two frames late.
std::string coarse_exposure_cameras()
{
    std::string list;
    for (const int delay : {1, 2})
        list += fmt::format(R"({0}{{"name": "grid100late{1}", "serial": "E100L{1}", "product_id": "8201", "pattern": "scene",
     "control_delay_frames": {1},
     "formats": [{{"fourcc": "GREY", "sizes": [{{"width": 320, "height": 240, "fps": [100]}}]}}],
     "controls": [{{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 100, "default": 12}},
                  {{"id": 9963795, "name": "Gain", "min": 0, "max": 30, "step": 1, "default": 5}}],
     "scene": {{"brightness": 58.3, "gain_db_per_unit": 1}}}})",
                            list.empty() ? "" : ",\n    ", delay);
    return R"({"cameras": [)" + list + "]}";
}

class E2eInBandShift : public SceneTest, public testing::WithParamInterface<between_case> {
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(start_service(coarse_exposure_cameras()));
    }
};

// Inside the band the exposure takes work from the gain: raised onto the
// camera's grid by what a gain step down takes away, and only where the
// gain then comes down with the image in the band. A raise by a share that
// the grid rounds onto a value too bright for the band would be taken back
// on the next pass and asked again: the exposure goes back and forth for
// ever. Neither value changes direction, and the image ends in the band.
TEST_P(E2eInBandShift, ExposureTakesWorkFromTheGainWithoutGoingBackAndForth)
{
    constexpr int k_frames = 600;
    const auto trace =
        run_scene(scene_args(GetParam().serial, k_scene_mono8, k_frames,
                             {"--expect", fmt::format("ExposureAutoReference={}", k_reference), "--set",
                              "ExposureAuto=Off", "--set", "GainAuto=Off", "--set", "ExposureTime=1200",
                              "--set", "Gain=5", "--set", "ExposureAuto=Continuous", "--set",
                              "GainAuto=Continuous", "--trace", "ExposureTime", "--trace", "Gain"}));
    ASSERT_EQ(trace.size(), std::size_t{k_frames});
    EXPECT_TRUE(in_band(trace.front()))
        << "the case starts outside the band: " << trace.front().means.at("mean");
    for (const char* feature : {"ExposureTime", "Gain"})
        EXPECT_EQ(reversals(trace, feature), 0)
            << feature << " changed direction over " << k_frames << " frames";
    EXPECT_TRUE(in_band(trace.back()))
        << "the last frame's mean " << trace.back().means.at("mean") << ", ExposureTime "
        << trace.back().text("ExposureTime") << ", Gain " << trace.back().text("Gain");
}

const between_case k_in_band_shift_cases[] = {
    {"a_frame_late", "E100L1"},
    {"two_frames_late", "E100L2"},
};

INSTANTIATE_TEST_SUITE_P(FromInsideTheBand, E2eInBandShift, testing::ValuesIn(k_in_band_shift_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace v4l2drv_service_test

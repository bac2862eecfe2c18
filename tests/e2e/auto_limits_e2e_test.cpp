// Limits of the automatic exposure and gain written beyond the features'
// own ranges, seen through the installed .cti over the simulated scene: the
// function still goes as far as the feature goes, and no further.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scene_fixture.h"

namespace v4l2drv_service_test {
namespace {

constexpr double k_limits_reference = 128.0; // ExposureAutoReference's default

// Cameras whose Gain has no converter, 0 to 30 dB in steps of 1 dB, and
// whose exposure reaches 10 ms, in a light whose target lies beyond one
// feature's range: it needs -3 dB at 10 ms (0 dB gives 181), or 20 ms at
// 0 dB (10 ms gives 64).
constexpr const char* k_limits_cameras = R"({"cameras": [
    {"name": "gainedge", "serial": "L1", "product_id": "8201", "pattern": "scene", "control_delay_frames": 1,
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [100]}]}],
     "controls": [{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 100, "default": 100},
                  {"id": 9963795, "name": "Gain", "min": 0, "max": 30, "step": 1, "default": 0}],
     "scene": {"brightness": 18.08, "gain_db_per_unit": 1}},
    {"name": "exposureedge", "serial": "L2", "product_id": "8201", "pattern": "scene", "control_delay_frames": 1,
     "formats": [{"fourcc": "GREY", "sizes": [{"width": 320, "height": 240, "fps": [100]}]}],
     "controls": [{"id": 10094850, "name": "Exposure Time, Absolute", "min": 1, "max": 100, "default": 100},
                  {"id": 9963795, "name": "Gain", "min": 0, "max": 30, "step": 1, "default": 0}],
     "scene": {"brightness": 6.4, "gain_db_per_unit": 1}}
]})";

class E2eAutoLimitsBeyondTheRange : public SceneTest {
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(start_service(k_limits_cameras));
    }
};

struct limit_case {
    const char* name;
    const char* serial;
    std::vector<std::string> settings; // --set items, in order
    const char* feature;               // the one the function moves
    double rest;                       // the end of the feature's range
    double mean_at_rest;               // the scene's mean there
};

void PrintTo(const limit_case& c, std::ostream* os)
{
    *os << c.name;
}

class E2eAutoLimitBeyondRange : public E2eAutoLimitsBeyondTheRange,
                                public testing::WithParamInterface<limit_case> {};

// The function alone, its limit written to its register beyond the
// feature's range, from where the image is far from its target: it moves
// to the end of the range, the nearest it can come, and stays there.
TEST_P(E2eAutoLimitBeyondRange, FunctionRestsAtTheEndOfTheFeaturesRange)
{
    const auto& c = GetParam();
    std::vector<std::string> args{"--expect", fmt::format("ExposureAutoReference={}", k_limits_reference),
                                  "--set", "ExposureAuto=Off", "--set", "GainAuto=Off"};
    for (const auto& setting : c.settings) {
        args.push_back("--set");
        args.push_back(setting);
    }
    for (const char* traced : {"ExposureTime", "Gain"}) {
        args.push_back("--trace");
        args.push_back(traced);
    }
    // Until the feature reaches the end of its range, and this many frames
    // more: it must stay there.
    constexpr int k_frames_after_reaching = 100;
    for (const auto& item : {std::string("--until"), fmt::format("{}={}", c.feature, c.rest),
                             std::string("--until-seconds"), std::to_string(k_until_seconds)})
        args.push_back(item);
    const auto trace = run_scene(scene_args(c.serial, k_scene_mono8, k_frames_after_reaching, args));
    ASSERT_FALSE(trace.empty());
    const auto& last = trace.back();
    EXPECT_EQ(last.number(c.feature), c.rest) << "the last frame: mean " << last.means.at("mean")
                                              << ", ExposureTime " << last.text("ExposureTime") << ", Gain "
                                              << last.text("Gain");
    EXPECT_NEAR(last.means.at("mean"), c.mean_at_rest, 1.0);
}

const limit_case k_limit_cases[] = {
    {"gain_lower_limit_below_the_range", "L1",
     {"ExposureTime=10000", "Gain=12", "GainAutoLowerLimitRegister=-20", "GainAuto=Continuous"}, "Gain", 0.0,
     180.8},
    {"exposure_upper_limit_beyond_the_range", "L2",
     {"Gain=0", "ExposureTime=1000", "ExposureAutoUpperLimitAuto=0", "ExposureAutoUpperLimitRegister=2000000",
      "ExposureAuto=Continuous"},
     "ExposureTime", 10000.0, 64.0},
};

INSTANTIATE_TEST_SUITE_P(Table, E2eAutoLimitBeyondRange, testing::ValuesIn(k_limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace v4l2drv_service_test

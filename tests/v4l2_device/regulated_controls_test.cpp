// The exposure regulator over a camera's own gain and exposure controls,
// whole decibels and microseconds without a conversion: each value it asks
// for is written through the float feature as the service writes it, and
// the scene's brightness follows what the camera then holds (exposure time
// x gain, luma 255 at most).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "image_pipeline/auto/exposure_regulator.h"
#include "support/value_reversals.h"

namespace {

using v4l2_sim::make_control;

constexpr std::uint32_t k_exposure_time = 0x07F2D201;
constexpr double k_target = 128.0;

const v4l2drv::impl::v4l2_property* property_named(const v4l2drv::impl::v4l2_device& device, std::string_view name)
{
    for (const auto& p : device.properties())
        if (p.name == name)
            return &p;
    return nullptr;
}

// At rest no value goes back and forth: with the exposure at its maximum
// and a target between two steps of the gain, the gain settles on one,
// where the exposure brings the image into the band.
TEST(RegulatedControls, TargetBetweenTwoGainStepsSettlesOnOne)
{
    for (const double needed_db : {5.51, 5.55, 5.65}) {
        SCOPED_TRACE(needed_db);
        device_fixture fx(mono16_camera({make_control(V4L2_CID_GAIN, "Gain", -12, 36, 1, 0),
                                         make_control(k_exposure_time, "Exposure Time", 10, 10000, 1, 10000)}),
                          "/sim/device-test/regulated-" + std::to_string(needed_db));
        const auto device = fx.make();
        const auto* gain = property_named(*device, "Gain");
        const auto* exposure = property_named(*device, "ExposureTime");
        ASSERT_NE(gain, nullptr);
        ASSERT_NE(exposure, nullptr);
        ASSERT_TRUE(device->claim().has_value());
        const double luma_per_us = k_target / 10000 / std::pow(10.0, needed_db / 20);

        std::vector<float> gains;
        std::vector<float> exposures;
        for (int pass = 0; pass < 200; ++pass) {
            float g = 0;
            float e = 0;
            ASSERT_FALSE(gain->get_float(g));
            ASSERT_FALSE(exposure->get_float(e));
            test_support::note_value(gains, g);
            test_support::note_value(exposures, e);
            const double luma = std::min(255.0, luma_per_us * e * std::pow(10.0, g / 20));
            const auto v = auto_alg::regulate_brightness({true, -12.0f, 36.0f, g, true, 6.0f, 1.0f},
                                                         {true, 10, 10000, static_cast<std::int32_t>(e), 1, 1},
                                                         {}, static_cast<float>(luma / 255),
                                                         static_cast<float>(k_target / 255));
            if (v.gain != g) {
                ASSERT_FALSE(gain->set_float(v.gain));
            }
            if (v.exposure != static_cast<std::int32_t>(e)) {
                ASSERT_FALSE(exposure->set_float(static_cast<float>(v.exposure)));
            }
        }
        EXPECT_EQ(test_support::value_reversals(gains), 0u) << "gain " << ::testing::PrintToString(gains);
        EXPECT_EQ(test_support::value_reversals(exposures), 0u) << "exposure " << ::testing::PrintToString(exposures);
        EXPECT_GE(gains.back(), 5.0f);
        EXPECT_LE(gains.back(), 6.0f);
        const double luma = luma_per_us * exposures.back() * std::pow(10.0, gains.back() / 20);
        EXPECT_GE(k_target / luma, 0.96) << "gain " << gains.back() << ", exposure " << exposures.back();
        EXPECT_LE(k_target / luma, 1.04) << "gain " << gains.back() << ", exposure " << exposures.back();
    }
}

} // namespace

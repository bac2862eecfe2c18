#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "device_fixture.h"

namespace {

using v4l2_sim::make_control;

// The gain of the family-1 series reads in decibels with an increment of
// 0.1; every other camera offers the driver's own units and step.
struct product_gain_case {
    const char* name;
    const char* product_id;
    double increment;
    double maximum;
};

const product_gain_case k_product_gain_cases[] = {
    {"plain_hex", "8207", 0.1, 20.0 * std::log10(64 * 0.25)},
    {"with_0x", "0x8207", 0.1, 20.0 * std::log10(64 * 0.25)},
    {"with_0X_usb3_variant", "0X8307", 0.1, 20.0 * std::log10(64 * 0.25)},
    {"other_series", "0x8400", 1.0, 64.0},
};

class ProductGainTest : public ::testing::TestWithParam<product_gain_case> {};

TEST_P(ProductGainTest, ModelFamilyFollowsTheProductIdText)
{
    const auto& param = GetParam();
    device_fixture fx(mono16_camera({make_control(V4L2_CID_GAIN, "Gain", 4, 64, 1, 4)}), "/sim/product-test/video0");
    const auto device = fx.make(sim_info(fx.camera.path(), "Cam", "123", param.product_id));
    ASSERT_EQ(device->properties().size(), 1U);
    const auto& gain = device->properties()[0];
    EXPECT_EQ(gain.name, "Gain");
    EXPECT_DOUBLE_EQ(gain.float_range.increment, param.increment);
    EXPECT_DOUBLE_EQ(gain.float_range.max, param.maximum);
}

INSTANTIATE_TEST_SUITE_P(Texts, ProductGainTest, ::testing::ValuesIn(k_product_gain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

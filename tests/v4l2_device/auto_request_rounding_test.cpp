// A value the producer's auto pass asks for between two the camera takes,
// as a client of a V4L2 camera sees it: the service writes the nearer of
// the two, so the control, and the feature the client reads, end where the
// regulator meant to hold them, not a step short.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "device_fixture.h"
#include "gds_service/device_ref_base.h"
#include "gds_shared/shm_software_properties.h"
#include "support/soft_prop_requests.h"
#include "v4l2_device/v4l2_device_ref.h"

namespace {

using v4l2_sim::make_control;

enum class requested { exposure_time, gain };

struct rounding_case {
    const char* name;
    const char* product_id;
    std::vector<v4l2_sim::sim_control> controls;
    requested function;
    float request;
    std::uint32_t control;
    std::int32_t control_after;
    float feature_after;
};

// ExposureTime in 100 us units of the control; a Gain whose control steps
// by 2 dB; and the 8207 series' Gain, 20 log10(raw / 4) dB, reported in
// 0.1 dB steps from its minimum at raw 1: -4.05 dB lies nearer the step
// that converts to raw 3 (-2.50 dB) than to the one of raw 2 (-6.02 dB).
const rounding_case k_rounding_cases[] = {
    {"exposure_up_to_the_nearer_unit", "0001",
     {make_control(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", 1, 10000, 1, 10)}, requested::exposure_time,
     1380.0f, V4L2_CID_EXPOSURE_ABSOLUTE, 14, 1400.0f},
    {"exposure_down_to_the_nearer_unit", "0001",
     {make_control(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", 1, 10000, 1, 10)}, requested::exposure_time,
     1320.0f, V4L2_CID_EXPOSURE_ABSOLUTE, 13, 1300.0f},
    {"gain_up_to_the_nearer_step", "0001", {make_control(V4L2_CID_GAIN, "Gain", 0, 40, 2, 0)}, requested::gain, 5.1f,
     V4L2_CID_GAIN, 6, 6.0f},
    {"gain_down_to_the_nearer_step", "0001", {make_control(V4L2_CID_GAIN, "Gain", 0, 40, 2, 0)}, requested::gain, 4.9f,
     V4L2_CID_GAIN, 4, 4.0f},
    {"converted_gain_to_the_nearer_raw_value", "8207", {make_control(V4L2_CID_GAIN, "Gain", 1, 255, 1, 4)},
     requested::gain, -4.05f, V4L2_CID_GAIN, 3, -2.4987748f},
};

void PrintTo(const rounding_case& c, std::ostream* os)
{
    *os << c.name;
}

class AutoRequestRounding : public ::testing::TestWithParam<rounding_case> {};

TEST_P(AutoRequestRounding, RequestBetweenTwoCameraValuesEndsAtTheNearer)
{
    const auto& c = GetParam();
    const std::string path = std::string("/sim/auto-rounding/") + c.name;
    device_fixture fx(mono16_camera(c.controls), path);
    const auto info = sim_info(path, "Cam", "123", c.product_id);
    auto device = fx.make(info);
    auto block = gds_service::device_ref_base::make_soft_prop_shm("auto-rounding");
    ASSERT_TRUE(block.has_value());
    auto ref = std::make_shared<v4l2drv::v4l2_device_ref>(device->name(), device, std::move(*block), info);
    ASSERT_EQ(ref->set_mode(this, gds_service::access_mode::write), std::error_code{});
    ASSERT_TRUE(ref->get_url_info_list().has_value());
    auto& props = *ref->soft_props();
    auto& request = c.function == requested::gain ? props.gain_request : props.exposure_time_request;
    const auto& mirror = c.function == requested::gain ? props.gain : props.exposure_time;

    test_support::post_current(props, request, c.request);
    ref->run_software_props();
    EXPECT_FALSE(test_support::word_waits(request));
    EXPECT_EQ(fx.camera.control_value(c.control), c.control_after);
    EXPECT_FLOAT_EQ(gds_shared::load_field(mirror), c.feature_after);
    EXPECT_EQ(ref->set_mode(this, gds_service::access_mode::none), std::error_code{});
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoRequestRounding, ::testing::ValuesIn(k_rounding_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

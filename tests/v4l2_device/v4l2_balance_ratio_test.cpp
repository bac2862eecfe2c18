/*
 * Checks when the generated GenICam document of a simulated camera offers the software balance
 * ratio. Each case sets a pixel format and, for some, a node name already taken in the document
 * when the device adds its software properties. The test builds the device and its reference by
 * hand, because it needs a reference subclass that plants that node. It then opens the device,
 * reads the document through the register interface, looks for the ratio nodes in it, and compares
 * the result with the flag in the shared software property block.
 */
#include "v4l2_device/v4l2_device_ref.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <pugixml.hpp>

#include "device_fixture.h"
#include "gds_service/device_ref_base.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/igenicam_doc.h"
#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"

namespace {

constexpr const char* k_ratio_camera_path = "/sim/balance-ratio/video0";

// A reference whose document already holds a node of the given name when
// the device's own software properties are added.
class ratio_taken_ref : public v4l2drv::v4l2_device_ref {
public:
    using v4l2_device_ref::v4l2_device_ref;
    std::string taken;

protected:
    // The planted node has to go in before the base class runs, since the base class can only give
    // way to a name that is already there. An empty name plants nothing and leaves the normal
    // path.
    void add_software_properties(gds_service::device_document_builder& builder) override
    {
        if (!taken.empty()) {
            genicam_gen::Integer own(taken);
            own.Value = std::int64_t{0};
            builder.nodes.add_node(std::move(own));
        }
        v4l2_device_ref::add_software_properties(builder);
    }
};

v4l2_sim::sim_config ratio_bayer_camera(std::uint32_t fourcc)
{
    auto config = mono16_camera();
    config.formats = {{fourcc, {{64, 48, {{1, 30}}}}}};
    config.fourcc = fourcc;
    config.interval = {1, 30};
    return config;
}

struct ratio_case {
    const char* name;
    std::uint32_t fourcc;
    const char* taken;
    bool gets_ratio;
};

// The last two cases use a Bayer format like the first two, so the taken name is what makes their
// gets_ratio false.
const ratio_case k_ratio_cases[] = {
    {"bayer8", V4L2_PIX_FMT_SBGGR8, "", true},
    {"bayer16", V4L2_PIX_FMT_SRGGB16, "", true},
    {"mono16", V4L2_PIX_FMT_Y16, "", false},
    {"bayer_with_own_ratio", V4L2_PIX_FMT_SGRBG8, "BalanceRatio", false},
    {"bayer_with_own_selector", V4L2_PIX_FMT_SGRBG8, "BalanceRatioSelector", false},
};

class V4l2BalanceRatioTest : public ::testing::TestWithParam<ratio_case> {
protected:
    std::unique_ptr<v4l2_sim::sim_camera> m_camera;
    v4l2_sim::sim_udev m_udev;
};

TEST_P(V4l2BalanceRatioTest, OnlyABayerCameraWithoutRatiosGetsTheSoftwareRatio)
{
    const auto& c = GetParam();
    m_camera = std::make_unique<v4l2_sim::sim_camera>(k_ratio_camera_path, ratio_bayer_camera(c.fourcc));
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &m_udev;
    platform.extension_dirs.emplace();
    const auto info = sim_info(k_ratio_camera_path);
    auto device = std::make_shared<v4l2drv::impl::v4l2_device>(info, platform);
    auto block = gds_service::device_ref_base::make_soft_prop_shm("v4l2-device");
    ASSERT_TRUE(block.has_value());
    auto ref = std::make_shared<ratio_taken_ref>(device->name(), device, std::move(*block), info);
    // Set before the document is generated, because add_software_properties reads it at that
    // moment.
    ref->taken = c.taken;
    ASSERT_EQ(ref->set_mode(this, gds_service::access_mode::write), std::error_code{});

    auto infos = ref->get_url_info_list();
    ASSERT_TRUE(infos.has_value());
    ASSERT_EQ(infos->size(), 1u);
    auto bytes = ref->read_mem(infos->front().register_address, infos->front().file_size, 0, 0);
    ASSERT_TRUE(bytes.has_value());
    const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    EXPECT_NE(GenICam::create_genicam_doc(text, 0), nullptr);

    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(text.c_str()));
    // These look for the selector's register and the category entry, not for a node called
    // BalanceRatio: the planted Integer may bear that name, but it comes with neither.
    EXPECT_EQ(static_cast<bool>(xml.select_node("//FloatReg[@Name='BalanceRatioSelectorRegister']")), c.gets_ratio);
    EXPECT_EQ(static_cast<bool>(xml.select_node("//Category[@Name='AnalogControl']/pFeature[text()='BalanceRatio']")),
              c.gets_ratio);
    EXPECT_EQ(gds_shared::load_field(ref->soft_props()->balance_ratio_software_applied), c.gets_ratio ? 1u : 0u);
    EXPECT_EQ(ref->set_mode(this, gds_service::access_mode::none), std::error_code{});
}

INSTANTIATE_TEST_SUITE_P(Cases, V4l2BalanceRatioTest, ::testing::ValuesIn(k_ratio_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// The format state's features in a generated device document: what the
// document offers for fixture cameras, that it is schema-valid and loads in
// our node map, and that register reads and writes reach the format state.
#include "v4l2_device/format_state.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "gds_service/device_document_builder.h"
#include "gds_service/prop/shm_software_properties.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"
#include "device_fixture.h"
#include "support/v4l2_sim/sim_camera.h"

namespace {

using namespace genicam_gen;
using v4l2_sim::sim_config;
using v4l2_sim::sim_size;

constexpr std::uint64_t k_base = 0x6F51AA54F2400000;
constexpr std::uint32_t k_bayer_bg8 = 0x0108000B;
constexpr std::uint32_t k_binning = 0x07F2D925;
constexpr std::uint32_t k_offset_x = 0x07F2D927;
constexpr std::uint32_t k_offset_y = 0x07F2D928;
constexpr std::uint32_t k_auto_center = 0x07F2D220;

sim_size size(std::uint32_t w, std::uint32_t h, std::vector<v4l2_sim::sim_interval> intervals = {{1, 30}})
{
    return {w, h, std::move(intervals), false};
}

sim_config bayer_camera()
{
    sim_config config;
    config.formats = {{V4L2_PIX_FMT_SBGGR8, {size(640, 480, {{1, 30}, {1, 15}}), size(1280, 720, {{1, 30}})}}};
    config.fourcc = V4L2_PIX_FMT_SBGGR8;
    config.width = 640;
    config.height = 480;
    config.interval = {1, 15};
    return config;
}

// The maker's camera: binning 1 to 4, offsets and auto-centre switched on.
sim_config maker_camera()
{
    sim_config config;
    config.formats = {{V4L2_PIX_FMT_GREY, {size(1920, 1080, {{1, 5}, {1, 15}, {1, 30}}), size(1280, 720)}}};
    config.fourcc = V4L2_PIX_FMT_GREY;
    config.width = 1920;
    config.height = 1080;
    config.interval = {1, 30};
    config.controls = {v4l2_sim::make_control(k_binning, "Binning", 1, 4),
                       v4l2_sim::make_control(k_offset_x, "Offset X", 0, 1920, 2),
                       v4l2_sim::make_control(k_offset_y, "Offset Y", 0, 1080, 2),
                       v4l2_sim::make_control(k_auto_center, "Offset Auto Center", 0, 1, 1, 1)};
    return config;
}

std::string g_complaints;

void collect_complaint(std::source_location, int, const std::string& text)
{
    g_complaints += text + "\n";
}

::testing::AssertionResult loads_in_node_map(std::string_view text)
{
    g_complaints.clear();
    GenICam::set_log_sink(&collect_complaint, [](int level) { return level <= 2; });
    auto document = GenICam::create_genicam_doc(text, 0);
    GenICam::set_log_sink(nullptr, nullptr);
    if (!document)
        return ::testing::AssertionFailure() << "does not load";
    if (!g_complaints.empty())
        return ::testing::AssertionFailure() << g_complaints;
    return ::testing::AssertionSuccess();
}

// One camera, its format state and a device document with the features.
class FormatFeaturesTest : public ::testing::Test {
protected:
    void build(sim_config config)
    {
        m_camera = std::make_unique<v4l2_sim::sim_camera>("/sim/format-features/video0", std::move(config));
        m_node = std::make_shared<v4l2drv::device_node>(m_camera->path(), v4l2_sim::sim_camera::io());
        m_state = std::make_unique<v4l2drv::FormatState>(m_node);
        document_info info;
        info.ModelName = "Cam";
        info.VendorName = "Maker";
        m_builder = std::make_unique<gds_service::device_document_builder>(k_base, info);
        // The lock the features name; the device document always has it.
        auto locked = genicam_fixup_locked();
        m_builder->root()->add_feature(locked.Name);
        m_builder->nodes.add_node(std::move(locked));
        m_first_address = m_builder->registry.next();
        auto added = m_state->add_properties(*m_builder, m_block);
        ASSERT_TRUE(added.has_value()) << added.error().message();
    }
    static Integer genicam_fixup_locked()
    {
        Integer locked("TLParamsLocked");
        locked.Value = std::int64_t{0};
        return locked;
    }
    void finish()
    {
        for (auto& node : m_builder->nodes)
            std::visit(
                [this](auto& n) {
                    if constexpr (std::is_base_of_v<register_base, std::decay_t<decltype(n)>>)
                        m_addresses[n.Name] = static_cast<std::uint64_t>(n.Address.at(0));
                },
                node);
        m_document = std::make_unique<generated_document>(m_builder->serialize());
    }
    template <class T>
    T read(const std::string& reg)
    {
        T value{};
        auto result = m_document->read(m_addresses.at(reg), std::as_writable_bytes(std::span(&value, 1)));
        EXPECT_TRUE(result && result->has_value()) << reg;
        return value;
    }
    template <class T>
    std::error_code write(const std::string& reg, T value)
    {
        // Nothing: no register covers the address.
        auto result = m_document->write_code(m_addresses.at(reg), std::as_bytes(std::span(&value, 1)));
        EXPECT_TRUE(result.has_value()) << reg;
        return result.value_or(std::make_error_code(std::errc::bad_address));
    }
    Category& category(std::string_view name) { return *m_builder->nodes.find_node<Category>(name); }
    std::vector<std::string> node_names() const
    {
        std::vector<std::string> names;
        for (const auto& node : m_builder->nodes)
            names.emplace_back(node_name(node));
        return names;
    }
    double frame_period() const { return gds_shared::load_field(m_block.frame_interval_us); }

    std::unique_ptr<v4l2_sim::sim_camera> m_camera;
    std::shared_ptr<v4l2drv::device_node> m_node;
    std::unique_ptr<v4l2drv::FormatState> m_state;
    gds_shared::shm_software_properties m_block{};
    std::unique_ptr<gds_service::device_document_builder> m_builder;
    std::uint64_t m_first_address = 0;
    std::map<std::string, std::uint64_t> m_addresses;
    std::unique_ptr<generated_document> m_document;
};

TEST_F(FormatFeaturesTest, BayerCameraGetsItsFormatSizesAndRateLimits)
{
    build(bayer_camera());
    auto* pixel_format = m_builder->nodes.find_node<Enumeration>("PixelFormat");
    ASSERT_NE(pixel_format, nullptr);
    ASSERT_EQ(pixel_format->entries.size(), 1U);
    EXPECT_EQ(pixel_format->entries[0].Name, "BayerBG8");
    EXPECT_EQ(pixel_format->entries[0].Value, k_bayer_bg8);
    EXPECT_EQ(pixel_format->Value.link.Name, "PixelFormatRegister");
    EXPECT_EQ(pixel_format->pIsLocked, "TLParamsLocked");
    EXPECT_FALSE(pixel_format->ToolTip.empty());   // from the standard's template

    const auto* width = m_builder->nodes.find_node<Integer>("Width");
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->Min.value, 640);
    EXPECT_EQ(width->Max.value, 1280);
    EXPECT_EQ(width->Inc.value, 1);
    EXPECT_EQ(width->ValidValueSet, (std::vector<std::int64_t>{640, 1280}));
    // Without binning or offsets only the other size register and the format invalidate it.
    EXPECT_EQ(width->pInvalidator, (links{"HeightRegister", "PixelFormatRegister"}));
    EXPECT_EQ(m_builder->nodes.find_node<Integer>("SensorWidth")->Value.value, 1280);
    EXPECT_EQ(m_builder->nodes.find_node<Integer>("SensorHeight")->Value.value, 720);
    for (const char* absent : {"BinningVertical", "BinningHorizontalRegister", "OffsetX", "OffsetAutoCenter"})
        EXPECT_FALSE(m_builder->has_node(absent)) << absent;

    EXPECT_EQ(category("ImageFormatControl").pFeature,
              (links{"PixelFormat", "Width", "Height", "SensorWidth", "SensorHeight"}));
    EXPECT_EQ(category("AcquisitionControl").pFeature, links{"AcquisitionFrameRate"});
    // Registers follow one another, four bytes apart, in the order they were added.
    finish();
    const char* order[] = {"PixelFormatRegister", "WidthRegister", "HeightRegister", "AcquisitionFrameRateRegister",
                           "AcquisitionFrameRateMinRegister", "AcquisitionFrameRateMaxRegister"};
    for (std::size_t i = 0; i < std::size(order); ++i)
        EXPECT_EQ(m_addresses.at(order[i]), m_first_address + 4 * i) << order[i];

    EXPECT_EQ(read<float>("AcquisitionFrameRateMinRegister"), 15.0F);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMaxRegister"), 30.0F);
    EXPECT_EQ(read<std::uint32_t>("PixelFormatRegister"), k_bayer_bg8);
    EXPECT_EQ(frame_period(), 66666.0);   // the current 15 fps
    // Read-only registers refuse writes.
    EXPECT_TRUE(write<float>("AcquisitionFrameRateMinRegister", 1.0F));
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(m_document->xml_text()));
    EXPECT_TRUE(loads_in_node_map(m_document->xml_text()));
}

TEST_F(FormatFeaturesTest, SizeWritesSelectSizesAndNarrowTheRate)
{
    build(bayer_camera());
    finish();
    ASSERT_EQ(m_state->current().fps, 15.0F);

    // The only 1280 size is 1280 x 720, which offers 30 fps only.
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 1280));
    EXPECT_EQ(read<std::uint32_t>("WidthRegister"), 1280U);
    EXPECT_EQ(read<std::uint32_t>("HeightRegister"), 720U);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMinRegister"), 30.0F);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMaxRegister"), 30.0F);
    EXPECT_EQ(read<float>("AcquisitionFrameRateRegister"), 30.0F);

    // No size is 2000 wide: refused, nothing changes.
    EXPECT_TRUE(write<std::uint32_t>("WidthRegister", 2000));
    EXPECT_TRUE(write<std::uint32_t>("HeightRegister", 1000));
    EXPECT_EQ(read<std::uint32_t>("WidthRegister"), 1280U);
    EXPECT_EQ(read<std::uint32_t>("HeightRegister"), 720U);
    // Nothing reaches the device until a stream starts.
    EXPECT_EQ(m_camera->active_format().width, 640U);
}

TEST_F(FormatFeaturesTest, RateWritesLandOnOfferedRatesAndSetTheFramePeriod)
{
    build(maker_camera());
    finish();
    EXPECT_EQ(frame_period(), 33333.0);
    EXPECT_FALSE(write<float>("AcquisitionFrameRateRegister", 20.0F));
    EXPECT_EQ(read<float>("AcquisitionFrameRateRegister"), 15.0F);
    EXPECT_EQ(frame_period(), 66666.0);
    EXPECT_EQ(m_state->current().denominator, 15U);
    // The limits stay those of the whole rate list.
    EXPECT_EQ(read<float>("AcquisitionFrameRateMinRegister"), 5.0F);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMaxRegister"), 30.0F);
}

TEST_F(FormatFeaturesTest, PixelFormatWritesChooseTheFourccOfTheTable)
{
    build(bayer_camera());
    finish();
    const struct {
        std::uint32_t pfnc;
        std::uint32_t fourcc;
    } cases[] = {{0x01080009, V4L2_PIX_FMT_SRGGB8}, {0x01080001, V4L2_PIX_FMT_GREY}, {0x12345678, 0}};
    for (const auto& c : cases) {
        EXPECT_FALSE(write<std::uint32_t>("PixelFormatRegister", c.pfnc));
        EXPECT_EQ(m_state->current().fourcc, c.fourcc);
        EXPECT_EQ(read<std::uint32_t>("PixelFormatRegister"), c.pfnc);
    }
}

TEST_F(FormatFeaturesTest, FramePeriodIsWholeMicrosecondsAndDefaultsForNoRate)
{
    const struct {
        float fps;
        double period;
    } cases[] = {{30.0F, 33333.0}, {0.0F, 33333.0}, {-4.0F, 33333.0}, {7.5F, 133333.0}, {15.0F, 66666.0}};
    for (const auto& c : cases)
        EXPECT_EQ(v4l2drv::FormatState::frame_period_us(c.fps), c.period) << c.fps;
}

TEST_F(FormatFeaturesTest, BinningOffsetsAndAutoCentreBecomeFeatures)
{
    build(maker_camera());
    for (const char* name : {"Width", "Height"}) {
        const auto* feature = m_builder->nodes.find_node<Integer>(name);
        ASSERT_NE(feature, nullptr);
        ASSERT_EQ(feature->pInvalidator.size(), 6U) << name;
        EXPECT_EQ(links(feature->pInvalidator.begin() + 2, feature->pInvalidator.end()),
                  (links{"BinningHorizontalRegister", "BinningVerticalRegister", "OffsetXRegister", "OffsetYRegister"}));
    }
    const auto* binning = m_builder->nodes.find_node<Integer>("BinningVertical");
    ASSERT_NE(binning, nullptr);
    EXPECT_EQ(binning->ValidValueSet, (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(binning->Max.value, 4);
    const auto* offset_x = m_builder->nodes.find_node<Integer>("OffsetX");
    ASSERT_NE(offset_x, nullptr);
    EXPECT_EQ(offset_x->Inc.value, 2);
    EXPECT_EQ(offset_x->Max.link.Name, "OffsetXMaxRegister");
    EXPECT_EQ(offset_x->pIsLocked, "OffsetAutoCenterRegister");
    EXPECT_EQ(offset_x->pInvalidator, (links{"WidthRegister", "OffsetAutoCenterRegister"}));
    const auto* centre = m_builder->nodes.find_node<Enumeration>("OffsetAutoCenter");
    ASSERT_NE(centre, nullptr);
    ASSERT_EQ(centre->entries.size(), 2U);
    EXPECT_EQ(centre->entries[1].Name, "On");
    EXPECT_EQ(category("ImageFormatControl").pFeature,
              (links{"PixelFormat", "Width", "Height", "BinningVertical", "BinningHorizontal", "OffsetX", "OffsetY",
                     "OffsetAutoCenter", "SensorWidth", "SensorHeight"}));

    finish();
    EXPECT_EQ(m_addresses.at("OffsetAutoCenterRegister"), m_first_address + 4 * 12);
    // Both binning registers reach the one control.
    EXPECT_FALSE(write<std::uint32_t>("BinningHorizontalRegister", 2));
    EXPECT_EQ(m_camera->control_value(k_binning), 2);
    EXPECT_EQ(read<std::uint32_t>("BinningVerticalRegister"), 2U);

    // Auto-centre is on: a new width centres the cached offsets, no control is touched.
    m_camera->clear_requests();
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 1280));
    EXPECT_EQ(read<std::uint32_t>("OffsetXRegister"), 320U);
    EXPECT_EQ(read<std::uint32_t>("OffsetXMaxRegister"), 640U);
    EXPECT_EQ(read<std::uint32_t>("OffsetYRegister"), 180U);
    EXPECT_EQ(m_camera->call_count(VIDIOC_G_CTRL) + m_camera->call_count(VIDIOC_S_CTRL), 0U);

    // Auto-centre off: a size change only clamps the cached offsets.
    EXPECT_FALSE(write<std::uint32_t>("OffsetAutoCenterRegister", 0));
    EXPECT_EQ(read<std::uint32_t>("OffsetAutoCenterRegister"), 0U);
    EXPECT_FALSE(write<std::uint32_t>("OffsetXRegister", 600));
    EXPECT_EQ(m_camera->control_value(k_offset_x), 600);
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 1920));
    EXPECT_EQ(m_state->cached_offsets().first, 0);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(m_document->xml_text()));
    EXPECT_TRUE(loads_in_node_map(m_document->xml_text()));
}

TEST_F(FormatFeaturesTest, ControlFailuresAnswerTheNodesError)
{
    sim_config config = maker_camera();
    config.controls[0].get_errno = EIO;
    config.controls[0].set_errno = EBUSY;
    build(config);
    finish();
    EXPECT_TRUE(write<std::uint32_t>("BinningVerticalRegister", 2));
    std::uint32_t value = 0;
    const auto result =
        m_document->read(m_addresses.at("BinningVerticalRegister"), std::as_writable_bytes(std::span(&value, 1)));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(m_camera->control_value(k_binning), 0);
}

// A camera offering only YUYV, which has no PFNC value of its own.
TEST_F(FormatFeaturesTest, YuyvIsOfferedUnderItsFourccAndSizedByTheDriver)
{
    sim_config config;
    config.formats = {{V4L2_PIX_FMT_YUYV, {size(320, 240), size(640, 480)}}};
    config.fourcc = V4L2_PIX_FMT_YUYV;
    config.width = 320;
    config.height = 240;
    build(config);
    const auto* pixel_format = m_builder->nodes.find_node<Enumeration>("PixelFormat");
    ASSERT_EQ(pixel_format->entries.size(), 1U);
    EXPECT_EQ(pixel_format->entries[0].Name, "YUYV");
    EXPECT_EQ(pixel_format->entries[0].Value, 0);
    EXPECT_EQ(m_state->payload_size(), 320U * 240U * 2U);

    finish();
    // Choosing the entry keeps the format; a new size is sized again by the
    // driver once the format is set, not before.
    EXPECT_FALSE(write<std::uint32_t>("PixelFormatRegister", 0));
    EXPECT_EQ(m_state->current().fourcc, V4L2_PIX_FMT_YUYV);
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 640));
    EXPECT_EQ(m_state->payload_size(), 0U);
    ASSERT_TRUE(m_state->write().has_value());
    EXPECT_EQ(m_state->payload_size(), 640U * 480U * 2U);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(m_document->xml_text()));
    EXPECT_TRUE(loads_in_node_map(m_document->xml_text()));
}

TEST(DeviceFormatNodes, DeviceObjectAddsItsFormatFeatures)
{
    device_fixture fx(mono16_camera(), "/sim/format-features/device0");
    auto device = fx.make();
    document_info info;
    info.ModelName = "Cam";
    gds_service::device_document_builder builder(k_base, info);
    gds_shared::shm_software_properties block{};
    ASSERT_TRUE(device->add_format_nodes(builder, block).has_value());
    const auto* pixel_format = builder.nodes.find_node<Enumeration>("PixelFormat");
    ASSERT_NE(pixel_format, nullptr);
    ASSERT_EQ(pixel_format->entries.size(), 1U);
    EXPECT_EQ(pixel_format->entries[0].Name, "Mono16");
    EXPECT_EQ(gds_shared::load_field(block.frame_interval_us), 5000.0);   // 200 fps
    // The device's node was closed after construction; the features need it only for controls.
    EXPECT_FALSE(device->opened());
}

} // namespace

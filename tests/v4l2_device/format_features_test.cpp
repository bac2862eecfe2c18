// The format state's features in a generated device document: what the
// document offers for fixture cameras, that it is schema-valid and loads in
// our node map, and that register reads and writes reach the format state.
#include "v4l2_device/format_state.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <memory>
#include <map>
#include <span>
#include <string>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "gds_service/device_document_builder.h"
#include "gds_shared/shm_software_properties.h"
#include "genicam_generator/schema_check.h"
#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/log_sink.h"
#include "device_fixture.h"
#include "gds_helper/driver_error_category.h"
#include "support/eventually.h"
#include "support/v4l2_sim/sim_camera.h"

namespace {

using namespace genicam_gen;
using v4l2_sim::sim_config;
using v4l2_sim::sim_size;

// Each document's registers are addressed from this base. The two-client test gives its second
// document a base 0x4000000 higher, so the same feature has a different address in each document.
constexpr std::uint64_t k_base = 0x6F51AA54F2400000;
// What PixelFormatRegister answers while the fourcc is V4L2_PIX_FMT_SBGGR8.
constexpr std::uint32_t k_bayer_bg8 = 0x0108000B;
// Control ids the simulated cameras are given; a feature appears in the document only when its
// control exists. The offsets are also recognised under a second id each, which
// EachOffsetFeatureNeedsItsOwnControl covers.
constexpr std::uint32_t k_binning = 0x07F2D925;
constexpr std::uint32_t k_offset_x = 0x07F2D927;
constexpr std::uint32_t k_offset_y = 0x07F2D928;
constexpr std::uint32_t k_auto_center = 0x07F2D220;

// An interval is the time per frame as a fraction of a second, so {1, 30} means 30 fps and {2, 15}
// means 7.5 fps. Without a list the size offers 30 fps only.
sim_size size(std::uint32_t w, std::uint32_t h, std::vector<v4l2_sim::sim_interval> intervals = {{1, 30}})
{
    return {w, h, std::move(intervals), false};
}

// The two sizes differ in their rates on purpose: 640 x 480 offers 30 and 15 fps, 1280 x 720 only
// 30. The camera starts at 15 fps, so choosing the larger size has to move the rate too. It has no
// controls, hence no binning or offset features.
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
    // The numbers are minimum, maximum and step, then the starting value: the offsets move in
    // steps of 2, and auto-centre starts at 1, that is on.
    config.controls = {v4l2_sim::make_control(k_binning, "Binning", 1, 4),
                       v4l2_sim::make_control(k_offset_x, "Offset X", 0, 1920, 2),
                       v4l2_sim::make_control(k_offset_y, "Offset Y", 0, 1080, 2),
                       v4l2_sim::make_control(k_auto_center, "Offset Auto Center", 0, 1, 1, 1)};
    return config;
}

// The log sink is a free function with no context argument, so the text it receives is gathered in
// this global.
std::string g_complaints;

void collect_complaint(std::source_location, int, const std::string& text)
{
    g_complaints += text + "\n";
}

::testing::AssertionResult loads_in_node_map(std::string_view text)
{
    // The global still holds what an earlier document caused, which would otherwise be blamed on
    // this one.
    g_complaints.clear();
    // The filter lets only levels up to 2 reach the sink, so chattier messages do not fail the
    // check.
    GenICam::set_log_sink(&collect_complaint, [](int level) { return level <= 2; });
    auto document = GenICam::create_genicam_doc(text, 0);
    // Removed before the result is judged, so that no return path leaves the sink installed for
    // later tests.
    GenICam::set_log_sink(nullptr, nullptr);
    if (!document)
        return ::testing::AssertionFailure() << "does not load";
    // A document that loads but draws complaints fails as well, with the complaints as the
    // message.
    if (!g_complaints.empty())
        return ::testing::AssertionFailure() << g_complaints;
    return ::testing::AssertionSuccess();
}

// One camera, its format state and a device document with the features.
class FormatFeaturesTest : public ::testing::Test {
protected:
    // Sets up the chain from the bottom: the node works on the camera's path, the state on the
    // node, and the state then adds its features to the builder. Tests inspect or query the nodes
    // after this and call finish() before any register access. A test may call it again for
    // another camera, which replaces every object.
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
        // Taken before the format state adds anything, so it is the address of its first register
        // and tests can count on from there.
        m_first_address = m_builder->registry.next();
        auto added = m_state->add_properties(*m_builder, m_block);
        ASSERT_TRUE(added.has_value()) << added.error().message();
    }
    // A constant 0, which means not locked. Features such as PixelFormat name this node in
    // pIsLocked, so the document has to contain it for that reference to resolve.
    static Integer genicam_fixup_locked()
    {
        Integer locked("TLParamsLocked");
        locked.Value = std::int64_t{0};
        return locked;
    }
    // Ends the building: it notes each register's address by name, then serializes the document
    // that read() and write() go through. Neither helper works before this has run.
    void finish()
    {
        for (auto& node : m_builder->nodes)
            std::visit(
                [this](auto& n) {
                    // The nodes are a variant, and only the types derived from register_base have
                    // an Address. The check must be made at compile time, because the visitor is
                    // instantiated for the other types too.
                    if constexpr (std::is_base_of_v<register_base, std::decay_t<decltype(n)>>)
                        m_addresses[n.Name] = static_cast<std::uint64_t>(n.Address.at(0));
                },
                node);
        m_document = std::make_unique<generated_document>(m_builder->serialize());
    }
    // The outer result is empty when no register covers the address, the inner one carries the
    // access error; both count as failures here. The test continues after a failure, with T{}
    // unless the read filled in something. A name the document lacks makes at() throw. T must
    // match the register: float for rates, a 32-bit integer for the others.
    template <class T>
    T read(const std::string& reg)
    {
        T value{};
        auto result = m_document->read(m_addresses.at(reg), std::as_writable_bytes(std::span(&value, 1)));
        EXPECT_TRUE(result && result->has_value()) << reg;
        return value;
    }
    // Answers the error code, so in the tests EXPECT_FALSE(write(...)) means the write was
    // accepted and EXPECT_TRUE(write(...)) means it was refused.
    template <class T>
    std::error_code write(const std::string& reg, T value)
    {
        // Nothing: no register covers the address.
        auto result = m_document->write_code(m_addresses.at(reg), std::as_bytes(std::span(&value, 1)));
        EXPECT_TRUE(result.has_value()) << reg;
        return result.value_or(std::make_error_code(std::errc::bad_address));
    }
    // Dereferences without a check, so the category must exist in the built document.
    Category& category(std::string_view name) { return *m_builder->nodes.find_node<Category>(name); }
    std::vector<std::string> node_names() const
    {
        std::vector<std::string> names;
        for (const auto& node : m_builder->nodes)
            names.emplace_back(node_name(node));
        return names;
    }
    // The frame period has no register in these checks; the format state publishes it in the
    // shared block it was given in build().
    double frame_period() const { return gds_shared::load_field(m_block.frame_interval_us); }

    // The members are destroyed from the last to the first: the document goes before the builder
    // and before the state and block its registers reach, and the camera goes after the node that
    // uses it.
    std::unique_ptr<v4l2_sim::sim_camera> m_camera;
    std::shared_ptr<v4l2drv::device_node> m_node;
    std::unique_ptr<v4l2drv::FormatState> m_state;
    gds_shared::shm_software_properties m_block{};
    std::unique_ptr<gds_service::device_document_builder> m_builder;
    std::uint64_t m_first_address = 0;
    // Register name to address. finish() only adds or overwrites entries, so a test that builds
    // several cameras has to clear it between them.
    std::map<std::string, std::uint64_t> m_addresses;
    std::unique_ptr<generated_document> m_document;
};

// The nodes are checked on the builder first, then the register values through the serialized
// document.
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
    // The limits are the smallest and largest width over the sizes, while ValidValueSet names the
    // widths that really exist: 700 lies within the limits but is no choice.
    EXPECT_EQ(width->Min.value, 640);
    EXPECT_EQ(width->Max.value, 1280);
    EXPECT_EQ(width->Inc.value, 1);
    EXPECT_EQ(width->ValidValueSet, (std::vector<std::int64_t>{640, 1280}));
    // Without binning or offsets only the other size register and the format invalidate it.
    EXPECT_EQ(width->pInvalidator, (links{"HeightRegister", "PixelFormatRegister"}));
    // The sensor size is taken from the largest size offered, here 1280 x 720, not from the
    // current 640 x 480.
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
    // HeightRegister, for example, has index 2 and so lies 8 bytes after the first.
    for (std::size_t i = 0; i < std::size(order); ++i)
        EXPECT_EQ(m_addresses.at(order[i]), m_first_address + 4 * i) << order[i];

    // The limits are those of the current size, 640 x 480, with its 15 and 30 fps.
    EXPECT_EQ(read<float>("AcquisitionFrameRateMinRegister"), 15.0F);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMaxRegister"), 30.0F);
    EXPECT_EQ(read<std::uint32_t>("PixelFormatRegister"), k_bayer_bg8);
    // 1,000,000 / 15 is 66666.67, and the fraction is cut off.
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
    // The checks below only show that the rate moves if it starts at a value the larger size does
    // not offer.
    ASSERT_EQ(m_state->current().fps, 15.0F);

    // The only 1280 size is 1280 x 720, which offers 30 fps only.
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 1280));
    EXPECT_EQ(read<std::uint32_t>("WidthRegister"), 1280U);
    // Only the width was written, but a write selects a whole size, so the height follows.
    EXPECT_EQ(read<std::uint32_t>("HeightRegister"), 720U);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMinRegister"), 30.0F);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMaxRegister"), 30.0F);
    // The rate was 15, which 1280 x 720 does not offer, so it moved to 30.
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
    // Starts at 1920 x 1080 and 30 fps; this size offers 5, 15 and 30.
    build(maker_camera());
    finish();
    EXPECT_EQ(frame_period(), 33333.0);
    // 20 is not offered. The write is accepted all the same and lands on 15, which is 5 away where
    // 30 is 10 away.
    EXPECT_FALSE(write<float>("AcquisitionFrameRateRegister", 20.0F));
    EXPECT_EQ(read<float>("AcquisitionFrameRateRegister"), 15.0F);
    EXPECT_EQ(frame_period(), 66666.0);
    // The state holds the chosen interval as well as the rate: 15 fps is 1/15 s.
    EXPECT_EQ(m_state->current().denominator, 15U);
    // The limits stay those of the whole rate list.
    EXPECT_EQ(read<float>("AcquisitionFrameRateMinRegister"), 5.0F);
    EXPECT_EQ(read<float>("AcquisitionFrameRateMaxRegister"), 30.0F);
}

// A pixel format write is not checked against the formats the camera offers: this one lists only
// SBGGR8, yet the others are accepted. A value the table does not know gives fourcc 0, and the
// register still reads back what was written.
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

// The period is 1,000,000 / fps with the fraction cut off, so 7.5 fps gives 133333 and not
// 133333.33. A zero or negative rate has no period and gets that of 30 fps, 33333.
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
        // The size of the other direction and the pixel format come first, then the four registers
        // of binning and offsets. The first entry differs between Width and Height, so only the
        // last four are compared below.
        ASSERT_EQ(feature->pInvalidator.size(), 6U) << name;
        EXPECT_EQ(links(feature->pInvalidator.begin() + 2, feature->pInvalidator.end()),
                  (links{"BinningHorizontalRegister", "BinningVerticalRegister", "OffsetXRegister", "OffsetYRegister"}));
    }
    const auto* binning = m_builder->nodes.find_node<Integer>("BinningVertical");
    ASSERT_NE(binning, nullptr);
    // The control ranges from 1 to 4 in the simulated camera, but 3 is not offered as a binning.
    EXPECT_EQ(binning->ValidValueSet, (std::vector<std::int64_t>{1, 2, 4}));
    EXPECT_EQ(binning->Max.value, 4);
    const auto* offset_x = m_builder->nodes.find_node<Integer>("OffsetX");
    ASSERT_NE(offset_x, nullptr);
    // The step of the control becomes the increment of the feature.
    EXPECT_EQ(offset_x->Inc.value, 2);
    // The maximum is a link to a register instead of a number, because the room for an offset
    // changes with the width.
    EXPECT_EQ(offset_x->Max.link.Name, "OffsetXMaxRegister");
    // The offset is locked for as long as the auto-centre register reads nonzero. That is also why
    // a write to that register must invalidate the offset, as a width write does for its maximum.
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
    // Twelve registers come before it: the six every camera gets, two for binning, and an offset
    // and its maximum for each direction.
    EXPECT_EQ(m_addresses.at("OffsetAutoCenterRegister"), m_first_address + 4 * 12);
    // Both binning registers reach the one control.
    EXPECT_FALSE(write<std::uint32_t>("BinningHorizontalRegister", 2));
    EXPECT_EQ(m_camera->control_value(k_binning), 2);
    // Written through the horizontal register and read through the vertical one.
    EXPECT_EQ(read<std::uint32_t>("BinningVerticalRegister"), 2U);

    // Auto-centre is on: a new width centres the cached offsets, no control is touched.
    m_camera->clear_requests();
    // The only 1280 size is 1280 x 720. The sensor leaves 1920 - 1280 = 640 columns and 1080 - 720
    // = 360 rows, and centring takes half of each: 320 and 180.
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 1280));
    EXPECT_EQ(read<std::uint32_t>("OffsetXRegister"), 320U);
    EXPECT_EQ(read<std::uint32_t>("OffsetXMaxRegister"), 640U);
    EXPECT_EQ(read<std::uint32_t>("OffsetYRegister"), 180U);
    // Neither the size write nor the offset reads asked the camera: the offsets came from the
    // state's cache.
    EXPECT_EQ(m_camera->call_count(VIDIOC_G_CTRL) + m_camera->call_count(VIDIOC_S_CTRL), 0U);

    // Auto-centre off: a size change only clamps the cached offsets.
    EXPECT_FALSE(write<std::uint32_t>("OffsetAutoCenterRegister", 0));
    EXPECT_EQ(read<std::uint32_t>("OffsetAutoCenterRegister"), 0U);
    EXPECT_FALSE(write<std::uint32_t>("OffsetXRegister", 600));
    // With auto-centre off an offset write does reach the control.
    EXPECT_EQ(m_camera->control_value(k_offset_x), 600);
    // The full width leaves no room, 1920 - 1920 = 0, so the cached 600 is clamped to 0.
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 1920));
    EXPECT_EQ(m_state->cached_offsets().first, 0);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(m_document->xml_text()));
    EXPECT_TRUE(loads_in_node_map(m_document->xml_text()));
}

// Errors of a control request come back through the register access. The first control is the
// binning; reading it fails with EIO and setting it with EBUSY.
TEST_F(FormatFeaturesTest, ControlFailuresAnswerTheNodesError)
{
    sim_config config = maker_camera();
    config.controls[0].get_errno = EIO;
    config.controls[0].set_errno = EBUSY;
    // The features must still be added although the binning cannot be read: build() asserts that.
    build(config);
    finish();
    EXPECT_TRUE(write<std::uint32_t>("BinningVerticalRegister", 2));
    // The fixture's read() records a failed access as a test failure, so the document is asked
    // directly here.
    std::uint32_t value = 0;
    const auto result =
        m_document->read(m_addresses.at("BinningVerticalRegister"), std::as_writable_bytes(std::span(&value, 1)));
    // The outer value says that a register covers the address; the inner one, checked next, that
    // the access itself failed.
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    // The control keeps its starting value: the refused 2 was not stored.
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
    // Value 0 stands for a format without a PFNC value; the name shown is then the fourcc.
    EXPECT_EQ(pixel_format->entries[0].Value, 0);
    // YUYV takes two bytes per pixel: 320 x 240 x 2 = 153600.
    EXPECT_EQ(m_state->payload_size(), 320U * 240U * 2U);

    finish();
    // Choosing the entry keeps the format; a new size is sized again by the
    // driver once the format is set, not before.
    EXPECT_FALSE(write<std::uint32_t>("PixelFormatRegister", 0));
    EXPECT_EQ(m_state->current().fourcc, V4L2_PIX_FMT_YUYV);
    EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 640));
    // A payload size of 0 means not known yet: the old figure belongs to the old size, and the
    // driver has not seen the new one.
    EXPECT_EQ(m_state->payload_size(), 0U);
    // Sets the chosen format at the driver, whose answer supplies the new payload size, 640 x 480
    // x 2 = 614400.
    ASSERT_TRUE(m_state->write().has_value());
    EXPECT_EQ(m_state->payload_size(), 640U * 480U * 2U);
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(m_document->xml_text()));
    EXPECT_TRUE(loads_in_node_map(m_document->xml_text()));
}

// Takes the path through the device object instead of a format state made by the test, to see that
// it adds the same kind of features and fills the block it is given.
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

// Three sizes whose rate ranges overlap in part: 640 x 480 (15, 30),
// 1280 x 960 (7.5, 10) and 1280 x 720 (10, 30), reported in this order.
sim_config rate_camera()
{
    sim_config config;
    // Two sizes share the width 1280, so a width write alone does not settle the size, while every
    // height belongs to one size only.
    config.formats = {{V4L2_PIX_FMT_GREY,
                       {size(640, 480, {{1, 15}, {1, 30}}), size(1280, 960, {{2, 15}, {1, 10}}),
                        size(1280, 720, {{1, 10}, {1, 30}})}}};
    config.fourcc = V4L2_PIX_FMT_GREY;
    config.width = 640;
    config.height = 480;
    config.interval = {1, 15};
    return config;
}

// The steps build on one another: each starts from the size and rate the one before it left. A
// rate that the new size's range holds is kept; otherwise it moves to the nearer end of that
// range.
TEST_F(FormatFeaturesTest, SizeWritesThatMoveTheRateMoveTheFramePeriod)
{
    build(rate_camera());
    finish();
    ASSERT_EQ(frame_period(), 66666.0);
    const struct {
        const char* reg;
        // A float so that sizes and rates fit one table; the widths and heights are exact in it
        // and are cast back before writing.
        float value;
        std::uint32_t width;
        std::uint32_t height;
        float fps;
        double period;
    } steps[] = {
        // No 1280 size keeps height 480: the last one listed, whose range holds 15.
        {"WidthRegister", 1280, 1280, 720, 15.0F, 66666.0},
        {"HeightRegister", 960, 1280, 960, 10.0F, 100000.0},     // 15 is above 7.5 to 10
        {"HeightRegister", 720, 1280, 720, 10.0F, 100000.0},     // 10 lies in 10 to 30
        {"WidthRegister", 640, 640, 480, 15.0F, 66666.0},        // 10 is below 15 to 30
        {"HeightRegister", 960, 1280, 960, 10.0F, 100000.0},
        {"AcquisitionFrameRateRegister", 7.5F, 1280, 960, 7.5F, 133333.0},
        {"HeightRegister", 720, 1280, 720, 10.0F, 100000.0},     // 7.5 is below 10 to 30
        {"WidthRegister", 640, 640, 480, 15.0F, 66666.0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.reg << " := " << step.value);
        // The rate register holds a float and the size registers an integer, so the type written
        // has to follow the register.
        if (std::string_view(step.reg) == "AcquisitionFrameRateRegister") {
            ASSERT_FALSE(write<float>(step.reg, step.value));
        } else {
            ASSERT_FALSE(write<std::uint32_t>(step.reg, static_cast<std::uint32_t>(step.value)));
        }
        // Both sizes are read after each step, since writing one of them can change the other.
        EXPECT_EQ(read<std::uint32_t>("WidthRegister"), step.width);
        EXPECT_EQ(read<std::uint32_t>("HeightRegister"), step.height);
        EXPECT_EQ(read<float>("AcquisitionFrameRateRegister"), step.fps);
        EXPECT_EQ(frame_period(), step.period);
    }
    // A refused size changes neither the rate nor the period.
    EXPECT_TRUE(write<std::uint32_t>("WidthRegister", 800));
    EXPECT_EQ(read<float>("AcquisitionFrameRateRegister"), 15.0F);
    EXPECT_EQ(frame_period(), 66666.0);
}

// A camera of the maker with only one of the two offset controls (or with
// one under its second id) offers the offset feature of that control only.
TEST_F(FormatFeaturesTest, EachOffsetFeatureNeedsItsOwnControl)
{
    const struct {
        std::uint32_t control;
        const char* offered;
        const char* missing;
        const char* offered_register;
        // The vertical room is 1080 - 720 = 360, the horizontal room 1920 - 1280 = 640.
        std::uint32_t max_after_1280;   // room left at 1280 x 720 on the 1920 x 1080 sensor
    } cases[] = {
        {k_offset_y, "OffsetY", "OffsetX", "OffsetYRegister", 360},
        {0x07F2D219, "OffsetY", "OffsetX", "OffsetYRegister", 360},
        {k_offset_x, "OffsetX", "OffsetY", "OffsetXRegister", 640},
        {0x07F2D218, "OffsetX", "OffsetY", "OffsetXRegister", 640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.control);
        sim_config config = maker_camera();
        // Replaces all the maker's controls, so binning and auto-centre are gone too and only this
        // offset can appear.
        config.controls = {v4l2_sim::make_control(c.control, "Offset", 0, 1920, 2)};
        build(config);
        const std::string offered = c.offered;
        const std::string missing = c.missing;
        for (const auto& name : {missing, missing + "Register", missing + "MaxRegister"})
            EXPECT_FALSE(m_builder->has_node(name)) << name;
        for (const auto& name : {offered, offered + "Register", offered + "MaxRegister"})
            EXPECT_TRUE(m_builder->has_node(name)) << name;
        // Just one offset register joins the usual two; a link to the missing feature's register
        // would point at nothing.
        EXPECT_EQ(m_builder->nodes.find_node<Integer>("Width")->pInvalidator,
                  (links{"HeightRegister", "PixelFormatRegister", c.offered_register}));
        EXPECT_EQ(m_builder->nodes.find_node<Integer>("Height")->pInvalidator,
                  (links{"WidthRegister", "PixelFormatRegister", c.offered_register}));
        EXPECT_EQ(category("ImageFormatControl").pFeature,
                  (links{"PixelFormat", "Width", "Height", c.offered, "SensorWidth", "SensorHeight"}));

        finish();
        // Without binning the offset follows directly after the six registers every camera gets.
        EXPECT_EQ(m_addresses.at(c.offered_register), m_first_address + 4 * 6);
        EXPECT_FALSE(write<std::uint32_t>(c.offered_register, 100));
        EXPECT_EQ(m_camera->control_value(c.control), 100);
        EXPECT_EQ(read<std::uint32_t>(c.offered_register), 100U);
        EXPECT_FALSE(write<std::uint32_t>("WidthRegister", 1280));
        EXPECT_EQ(read<std::uint32_t>(offered + "MaxRegister"), c.max_after_1280);
        const auto text = m_document->xml_text();
        // Finds any leftover of the missing feature in the whole text, its register names and
        // references to them included, as those contain its name.
        EXPECT_EQ(text.find(missing), std::string_view::npos);
        EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
        EXPECT_TRUE(loads_in_node_map(text));
        // Otherwise the names of this case would still be found in the next one, with addresses
        // from a document that no longer exists.
        m_addresses.clear();
    }
}

// Gathers the addresses as the fixture's finish() does, for tests that hold their own builders.
std::map<std::string, std::uint64_t> feature_register_addresses(gds_service::device_document_builder& builder)
{
    std::map<std::string, std::uint64_t> addresses;
    for (auto& node : builder.nodes)
        std::visit(
            [&addresses](auto& n) {
                if constexpr (std::is_base_of_v<register_base, std::decay_t<decltype(n)>>)
                    addresses[n.Name] = static_cast<std::uint64_t>(n.Address.at(0));
            },
            node);
    return addresses;
}

// The error code of one access through a document; nullopt when no register covers the address.
std::optional<std::error_code> register_read(const generated_document& document, std::uint64_t address)
{
    // Four bytes whatever the register holds, so a rate is read as the raw bits of its float. That
    // is enough for callers that only look at the error code.
    std::uint32_t value = 0;
    std::size_t count = 0;
    return document.read(address, std::as_writable_bytes(std::span(&value, 1)), count);
}

// As with the fixture's write(), an empty error code means accepted; nullopt compares unequal to
// it and so counts as a failure for callers that compare the two.
std::optional<std::error_code> register_write(const generated_document& document, std::uint64_t address,
                                              std::uint32_t value)
{
    return document.write_code(address, std::as_bytes(std::span(&value, 1)));
}

// A document may be kept longer than the device it describes. Its registers must then answer an
// error instead of reaching a format state that is gone.
TEST(DeviceFormatNodes, RegistersOutlivingTheDeviceAnswerADriverError)
{
    device_fixture fx(mono16_camera(), "/sim/format-features/gone0");
    auto device = fx.make();
    document_info info;
    info.ModelName = "Cam";
    gds_service::device_document_builder builder(k_base, info);
    gds_shared::shm_software_properties block{};
    // Only the state's own owner may stand for it.
    EXPECT_EQ(device->format_state()->add_properties(builder, block, nullptr).error(),
              std::error_code(-1, get_driver_error_category()));
    ASSERT_TRUE(device->add_format_nodes(builder, block).has_value());
    const auto addresses = feature_register_addresses(builder);
    const auto document = builder.serialize();
    // Shows that the registers work while the device lives, so the errors below come from its end.
    ASSERT_EQ(register_write(document, addresses.at("WidthRegister"), 64), std::error_code{});

    // Held weakly, because a shared pointer here would itself keep the state alive.
    std::weak_ptr<v4l2drv::FormatState> state = device->format_state();
    device.reset();
    // The document still exists at this point, so this also shows that its registers do not own
    // the state.
    ASSERT_TRUE(state.expired());
    const std::error_code gone(-12, get_driver_error_category());
    const struct {
        const char* reg;
        bool writable;
    } registers[] = {
        {"PixelFormatRegister", true},           {"WidthRegister", true},
        {"HeightRegister", true},                {"AcquisitionFrameRateRegister", true},
        {"AcquisitionFrameRateMinRegister", false}, {"AcquisitionFrameRateMaxRegister", false},
    };
    for (const auto& r : registers) {
        EXPECT_EQ(register_read(document, addresses.at(r.reg)), gone) << r.reg;
        if (r.writable) {
            // These are the bits of 30.0 as a float, a valid rate. The integer registers get the
            // same value, as no state is left to judge it.
            EXPECT_EQ(register_write(document, addresses.at(r.reg), 0x41F00000), gone) << r.reg;
        }
    }
}

// Two clients, each with its own document over the one device, change the
// size and the pixel format while the capture thread stamps every frame
// with the current format.
TEST(DeviceFormatNodes, TwoClientsWriteSizeAndFormatWhileFramesAreCaptured)
{
    using namespace std::chrono_literals;
    sim_config config;
    // Both formats offer the same sizes and the one rate, so every mix of the two clients' writes
    // is a combination the camera has.
    const std::vector<sim_size> sizes{size(64, 48, {{1, 200}}), size(128, 96, {{1, 200}})};
    config.formats = {{V4L2_PIX_FMT_Y16, sizes}, {V4L2_PIX_FMT_GREY, sizes}};
    config.fourcc = V4L2_PIX_FMT_Y16;
    config.width = 64;
    config.height = 48;
    config.interval = {1, 200};
    device_fixture fx(config, "/sim/format-features/clients0");
    auto device = fx.make();
    // The device is claimed first, then the channel prepared and started; the end of the test
    // stops and closes it in the reverse order.
    ASSERT_TRUE(device->claim().has_value());
    document_info info;
    info.ModelName = "Cam";
    gds_shared::shm_software_properties block{};
    gds_service::device_document_builder first(k_base, info);
    gds_service::device_document_builder second(k_base + 0x4000000, info);
    ASSERT_TRUE(device->add_format_nodes(first, block).has_value());
    ASSERT_TRUE(device->add_format_nodes(second, block).has_value());
    // Each client uses an address of its own document, so the two writes reach the shared state by
    // separate registers.
    const auto width_address = feature_register_addresses(first).at("WidthRegister");
    const auto format_address = feature_register_addresses(second).at("PixelFormatRegister");
    const auto first_document = first.serialize();
    const auto second_document = second.serialize();

    auto channel = device->prepare_stream_channel();
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    ASSERT_TRUE(device->stream_channel_start().has_value());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> width_writes{0};
    std::atomic<int> format_writes{0};
    const auto client = [&](const generated_document& document, std::uint64_t address,
                            std::array<std::uint32_t, 2> values, std::atomic<int>& writes) {
        // The values alternate, starting with the one that differs from the camera's initial
        // setting. The count bounds the loop should done never be set.
        for (int i = 0; !done.load() && i < 1'000'000; ++i) {
            if (register_write(document, address, values[static_cast<std::size_t>(i % 2)]) != std::error_code{})
                failures.fetch_add(1);
            writes.fetch_add(1);
        }
    };
    std::uint64_t delivered = 0;
    {
        // The threads get the documents and counters by reference, since a jthread copies its
        // arguments otherwise. All of these are declared outside this block and so outlive the
        // threads.
        std::jthread width_client(client, std::cref(first_document), width_address,
                                  std::array<std::uint32_t, 2>{128, 64}, std::ref(width_writes));
        std::jthread format_client(client, std::cref(second_document), format_address,
                                   std::array<std::uint32_t, 2>{0x01080001, 0x01100007}, std::ref(format_writes));
        // Handing the slots back keeps the capture thread delivering, and
        // every delivery reads the current format.
        const bool enough = test_support::eventually(
            [&] {
                const auto pending = (*channel)->get_pending_buffers();
                // A frame counts only once its slot has been handed back without an error.
                if (pending.buffer_ready != 0 && !(*channel)->queue_free_buffer(pending.buffer_id))
                    ++delivered;
                return delivered >= 20 && width_writes.load() > 0 && format_writes.load() > 0;
            },
            30s);
        // Set on a timeout as well: the threads are joined at the end of this block and would
        // otherwise run on to their loop bound.
        done = true;
        // Not an ASSERT, so that the stream is still stopped and the channel closed when too few
        // frames came.
        EXPECT_TRUE(enough) << delivered << " frames";
    }
    // Both threads have been joined, so the count is final.
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(device->stream_channel_stop().has_value());
    device->close_stream_channel();
    // Either client may have written last, so both values of each are right. Anything else would
    // be a value that nobody wrote.
    const auto now = device->format_state()->current();
    EXPECT_TRUE(now.pfnc == 0x01080001 || now.pfnc == 0x01100007) << now.pfnc;
    EXPECT_TRUE(now.width == 64 || now.width == 128) << now.width;
}

} // namespace

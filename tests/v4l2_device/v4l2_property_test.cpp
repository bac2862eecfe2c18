/*
 * Checks how a device turns the V4L2 controls of its camera into named features, and what reads
 * and writes of those features do to the controls. Making the device over a simulated camera
 * builds its property list; the checks then look at that list, at the camera's control values and
 * at captured log lines. Accessor calls that are meant to succeed come after claim(), since a
 * closed node answers with an error. The accessors return a std::error_code, so ASSERT_FALSE or
 * EXPECT_FALSE around one means that it succeeded.
 */
#include "v4l2_device/impl/v4l2_property.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "gds_helper/driver_error_category.h"
#include "support/log_capture.h"

namespace {

using test_support::log_capture;

using v4l2drv::impl::v4l2_property;
using v4l2drv::impl::v4l2_property_kind;
using v4l2_sim::make_control;

// The result points into the device's own list, so it must not be used after the device is gone. A
// missing name gives null, which callers check before they dereference it.
const v4l2_property* find_property(const v4l2drv::impl::v4l2_device& device, std::string_view name)
{
    const auto& props = device.properties();
    const auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.name == name; });
    return it == props.end() ? nullptr : &*it;
}

// Keeps the order of the device's list, so comparing the whole vector also fails on an extra,
// missing or doubled feature.
std::vector<std::string> property_names(const v4l2drv::impl::v4l2_device& device)
{
    std::vector<std::string> names;
    for (const auto& p : device.properties())
        names.push_back(p.name);
    return names;
}

// Works on its own copy and replaces the whole flag word, so flags set earlier on the control do
// not survive.
v4l2_sim::sim_control flagged(v4l2_sim::sim_control control, std::uint32_t flags)
{
    control.query.flags = flags;
    return control;
}

TEST(DeviceProperties, MakersExposureSupersedesTheStandardOne)
{
    device_fixture both(mono16_camera({make_control(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure (Absolute)", 1, 5000, 1, 100),
                                     make_control(0x07F2D201, "Exposure Time", 1, 1000000, 1, 10000)}));
    const auto device = both.make();
    ASSERT_EQ(property_names(*device), std::vector<std::string>{"ExposureTime"});
    // Without the claim the node is closed and the read below would answer an error instead of a
    // value.
    ASSERT_TRUE(device->claim().has_value());
    float value = 0;
    ASSERT_FALSE(device->properties()[0].get_float(value));
    EXPECT_EQ(value, 10000.0F);   // the maker's control, unconverted
    // The value alone cannot tell the two controls apart, as 100 standard units of 100 us are
    // 10000 too. The maximum can: 1000000 is the maker's own, while the standard control ends at
    // 5000 units.
    EXPECT_EQ(device->properties()[0].float_range.max, 1000000.0);

    // The first fixture lives until the end of the test, so this second camera gets a path of its
    // own.
    device_fixture standard(mono16_camera({make_control(V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure (Absolute)", 1, 5000, 1, 100)}),
                            "/sim/device-test/video1");
    const auto only = standard.make();
    ASSERT_EQ(property_names(*only), std::vector<std::string>{"ExposureTime"});
    ASSERT_TRUE(only->claim().has_value());
    ASSERT_FALSE(only->properties()[0].get_float(value));
    EXPECT_EQ(value, 10000.0F);   // 100 units of 100 us, in microseconds
    // The conversion runs backwards on a write: 2500 us / 100 us per unit = 25.
    ASSERT_FALSE(only->properties()[0].set_float(2500.0F));
    EXPECT_EQ(standard.camera.control_value(V4L2_CID_EXPOSURE_ABSOLUTE), 25);
}

// A camera with both the standard control and the one that supersedes it
// gets one feature, and it drives the superseding control.
struct superseded_case {
    // Ends up in both the test name and the camera's path, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    std::uint32_t superseded;
    std::uint32_t superseding;
    const char* feature;
    // In the feature's unit; superseding_value is the raw control value it must become.
    float written;
    std::int32_t superseding_value;
};

// The rows cover three scales between feature and control: exposure 1 to 1 (2500 to 2500), gain
// times 100 (3.5 to 350) and trigger delay times 10 (2.5 to 25).
const superseded_case k_superseded_cases[] = {
    {"exposure", V4L2_CID_EXPOSURE_ABSOLUTE, 0x07F2D201, "ExposureTime", 2500.0F, 2500},
    {"gain", V4L2_CID_GAIN, 0x07F2D204, "Gain", 3.5F, 350},
    {"trigger_delay", 0x07F2D210, 0x07F2D272, "TriggerDelay", 2.5F, 25},
};

class SupersededControlTest : public ::testing::TestWithParam<superseded_case> {};

TEST_P(SupersededControlTest, GivesOneFeatureOnTheSupersedingControl)
{
    const auto& c = GetParam();
    // Both controls start at 1 with the same wide range, so no row's value is out of range for
    // either, and a write that reached the wrong control would show.
    device_fixture both(mono16_camera({make_control(c.superseded, "Standard", 0, 100000, 1, 1),
                                       make_control(c.superseding, "Maker's", 0, 100000, 1, 1)}),
                        std::string("/sim/device-test/superseded-") + c.name);
    const auto device = both.make();
    ASSERT_EQ(property_names(*device), std::vector<std::string>{c.feature});
    ASSERT_TRUE(device->claim().has_value());
    ASSERT_FALSE(device->properties()[0].set_float(c.written));
    EXPECT_EQ(both.camera.control_value(c.superseding), c.superseding_value);
    // Still the starting value: the write did not reach the superseded control as well.
    EXPECT_EQ(both.camera.control_value(c.superseded), 1);
}

INSTANTIATE_TEST_SUITE_P(Pairs, SupersededControlTest, ::testing::ValuesIn(k_superseded_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Of the seven controls only Sharpness becomes a feature. The class entry, the disabled control,
// the ROI offset and Skipped vanish without a log line, while Mystery and Strange are reported.
TEST(DeviceProperties, DisabledClassAndIgnoredControlsAreSilentUnknownOnesAreReported)
{
    auto cls = make_control(V4L2_CID_USER_CLASS, "User Controls", 0, 0, 0, 0, V4L2_CTRL_TYPE_CTRL_CLASS);
    device_fixture fx(mono16_camera({
        cls,
        flagged(make_control(V4L2_CID_CONTRAST, "Contrast", 0, 10), V4L2_CTRL_FLAG_DISABLED),
        make_control(V4L2_CID_SHARPNESS, "Sharpness", 0, 10),
        make_control(0x00980911, "Mystery", 0, 10),
        make_control(0x07F2D218, "ROI Offset X", 0, 10),
        make_control(0x07F2D219, "Strange", 0, 10),
        make_control(0x07F2D220, "Skipped", 0, 10),
    }));
    // Must exist before the device is made, because the reports are logged while the property list
    // is built.
    log_capture logs;
    const auto device = fx.make();
    EXPECT_EQ(property_names(*device), std::vector<std::string>{"Sharpness"});
    // Compared as a whole and in order. Mystery gives two lines, a missing mapping entry and then
    // an unhandled property; Strange gives just the second.
    const std::vector<log_capture::line> expected{
        {spdlog::level::warn, "|Cam (123)| Failed to find mapping entry for v4l2 ctrl id=0x980911, name='Mystery'."},
        {spdlog::level::err, "|Cam (123)| Unhandled property. Mystery 0x980911 must be implemented."},
        {spdlog::level::err, "|Cam (123)| Unhandled property. Strange 0x7f2d219 must be implemented."},
    };
    EXPECT_EQ(logs.lines(), expected);
}

TEST(DeviceProperties, MenuLeavesOutTheIndicesTheDriverRefuses)
{
    // The range 0 to 3 promises four indices, but the menu below has no entry for 1, so querying
    // that index fails.
    auto menu = make_control(0x07F2D235, "Trigger Operation", 0, 3, 1, 0, V4L2_CTRL_TYPE_MENU);
    menu.menu = {{0, "Default"}, {2, "Global"}, {3, "Burst"}};
    device_fixture fx(mono16_camera({menu}));
    log_capture logs;
    const auto device = fx.make();
    const auto* prop = find_property(*device, "TriggerOperation");
    ASSERT_NE(prop, nullptr);
    ASSERT_EQ(prop->kind, v4l2_property_kind::enumeration);
    const std::vector<v4l2::menu_entry> expected{{0, "Default"}, {2, "Global"}, {3, "Burst"}};
    EXPECT_EQ(prop->get_entries(), expected);
    EXPECT_EQ(prop->get_entries(), expected);   // asked once, copied on every call
    // A count of one after two get_entries() calls shows that the driver was not queried again.
    // The id is logged in hexadecimal here.
    EXPECT_EQ(logs.count("|Cam (123)| VIDIOC_QUERYMENU failed for id=7f2d235, index=1 (Generic error)"), 1U);
    EXPECT_EQ(logs.count("|Cam (123)| id=7f2d235, index=2 name=Global"), 1U);
}

// The boolean privacy control appears as the enumeration TriggerMode with off and on entries. The
// device keeps its own copy of the mode, which trigger_mode() answers and which changes only when
// a write succeeds.
TEST(DeviceProperties, TriggerModeFollowsSuccessfulWritesOnly)
{
    auto privacy = make_control(V4L2_CID_PRIVACY, "Privacy", 0, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN);
    device_fixture fx(mono16_camera({privacy}));
    const auto device = fx.make();
    EXPECT_TRUE(device->trigger_mode());    // read at construction
    const auto* prop = find_property(*device, "TriggerMode");
    ASSERT_NE(prop, nullptr);
    ASSERT_EQ(prop->kind, v4l2_property_kind::enumeration);
    EXPECT_EQ(prop->get_entries(), v4l2::off_on_entries());
    ASSERT_TRUE(device->claim().has_value());

    EXPECT_FALSE(prop->set_enum(0));
    EXPECT_FALSE(device->trigger_mode());
    EXPECT_FALSE(prop->set_enum(1));
    EXPECT_TRUE(device->trigger_mode());
    std::uint32_t value = 0;
    EXPECT_FALSE(prop->get_enum(value));
    EXPECT_EQ(value, 1U);

    log_capture logs;
    // Makes the next control write fail with EIO, so the kept mode must stay on although off was
    // asked for.
    fx.camera.script(VIDIOC_S_CTRL, {v4l2_sim::script_step::fail(EIO)});
    EXPECT_EQ(prop->set_enum(0), std::error_code(-1, get_driver_error_category()));
    EXPECT_TRUE(device->trigger_mode());
    EXPECT_EQ(logs.count(fmt::format("|Cam (123)| Error while setting enum ({}) Generic error", V4L2_CID_PRIVACY)), 1U);
}

TEST(DeviceProperties, UnreadableTriggerModeStartsOff)
{
    // The control's value is 1, so an off mode below can only come from the failed read, not from
    // the value. The feature is listed all the same.
    auto privacy = make_control(V4L2_CID_PRIVACY, "Privacy", 0, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN);
    privacy.get_errno = EIO;
    device_fixture fx(mono16_camera({privacy}));
    const auto device = fx.make();
    EXPECT_FALSE(device->trigger_mode());
    ASSERT_NE(find_property(*device, "TriggerMode"), nullptr);
}

TEST(DeviceProperties, IntegerWithoutConversionCarriesTheLow32Bits)
{
    device_fixture fx(mono16_camera({make_control(V4L2_CID_CONTRAST, "Contrast", -10, 10, 1, -5)}));
    const auto device = fx.make();
    const auto* prop = find_property(*device, "Contrast");
    ASSERT_NE(prop, nullptr);
    ASSERT_EQ(prop->kind, v4l2_property_kind::integer);
    // The range stays signed, although the accessors carry the value as unsigned 32 bits.
    EXPECT_EQ(prop->int_range.min, -10);
    EXPECT_EQ(prop->int_range.max, 10);

    std::uint32_t value = 0;
    // On a closed node the accessor answers the node's error.
    EXPECT_EQ(prop->get_int(value), std::error_code(-12, get_driver_error_category()));
    ASSERT_TRUE(device->claim().has_value());
    ASSERT_FALSE(prop->get_int(value));
    // -5 seen as unsigned 32 bits: 4294967296 - 5 = 4294967291. Writing the same number back below
    // gives -5 again.
    EXPECT_EQ(value, 4294967291U);
    ASSERT_FALSE(prop->set_int(3));
    EXPECT_EQ(fx.camera.control_value(V4L2_CID_CONTRAST), 3);
    ASSERT_FALSE(prop->set_int(4294967291U));
    EXPECT_EQ(fx.camera.control_value(V4L2_CID_CONTRAST), -5);
}

// A float feature over an integer control without a conversion writes the
// control value nearest to what was asked, not the one towards zero, so
// that a value the auto regulator means to hold is not moved off it.
TEST(DeviceProperties, FloatWithoutConversionWritesTheNearestControlValue)
{
    struct rounding_case {
        float written;
        std::int32_t control;
    };
    // Covers both signs: cutting off the fraction would turn 5.52 into 5 and -5.52 into -5. The
    // tie 5.5 goes away from zero, to 6.
    const rounding_case cases[] = {{5.52f, 6}, {5.4f, 5}, {5.5f, 6}, {-5.52f, -6}, {-5.4f, -5}, {-6.0f, -6}, {0.49f, 0}};
    device_fixture fx(mono16_camera({make_control(V4L2_CID_GAIN, "Gain", -12, 36, 1, 0)}));
    const auto device = fx.make();
    const auto* prop = find_property(*device, "Gain");
    ASSERT_NE(prop, nullptr);
    ASSERT_EQ(prop->kind, v4l2_property_kind::floating);
    EXPECT_EQ(prop->float_range.min, -12.0);
    ASSERT_TRUE(device->claim().has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        ASSERT_FALSE(prop->set_float(c.written));
        EXPECT_EQ(fx.camera.control_value(V4L2_CID_GAIN), c.control);
        float read = 0;
        ASSERT_FALSE(prop->get_float(read));
        // The read gives what the control holds, not what was written: after 5.52 it is 6.
        EXPECT_EQ(read, static_cast<float>(c.control));
    }
}

TEST(DeviceProperties, BooleanAndCommandWriteTheirControls)
{
    device_fixture fx(mono16_camera({make_control(0x07F2D251, "Reverse X", 0, 1, 1, 0, V4L2_CTRL_TYPE_BOOLEAN),
                                   make_control(0x07F2D209, "Software Trigger", 0, 1, 1, 0, V4L2_CTRL_TYPE_BUTTON)}));
    const auto device = fx.make();
    const auto* reverse = find_property(*device, "ReverseX");
    const auto* trigger = find_property(*device, "TriggerSoftware");
    ASSERT_NE(reverse, nullptr);
    ASSERT_NE(trigger, nullptr);
    ASSERT_TRUE(device->claim().has_value());
    ASSERT_FALSE(reverse->set_bool(true));
    bool on = false;
    ASSERT_FALSE(reverse->get_bool(on));
    EXPECT_TRUE(on);
    ASSERT_FALSE(trigger->execute());
    // The button started at 0, so the 1 shows that execute() wrote to it.
    EXPECT_EQ(fx.camera.control_value(0x07F2D209), 1);

    log_capture logs;
    fx.camera.script(VIDIOC_G_CTRL, {v4l2_sim::script_step::fail(EIO)});
    EXPECT_EQ(reverse->get_bool(on), std::error_code(-1, get_driver_error_category()));
    // This message prints the id in decimal: 133354065 is 0x07F2D251, the Reverse X control.
    EXPECT_EQ(logs.count("|Cam (123)| Error while getting bool (133354065): Generic error"), 1U);
}

} // namespace

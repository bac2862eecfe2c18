/*
 * Exercises the V4L2 device object against a simulated camera node and a simulated udev, with no
 * hardware involved. Each test builds its own device_fixture, makes a device from it, drives
 * claim() and close_device(), and then checks the fixture's counters for open descriptors, udev
 * monitors and lost callbacks. Removal is noticed on a watching thread, so conditions that depend
 * on it are awaited with eventually(), while plain checks cover what must already hold when a call
 * returns.
 */
#include "v4l2_device/impl/v4l2_device.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "gds_helper/driver_error_category.h"
#include "support/log_capture.h"
#include "support/eventually.h"

namespace {

using test_support::log_capture;

using namespace std::chrono_literals;
using test_support::eventually;

// Bounds each wait on the watching thread.
constexpr auto k_device_eventually = 30s;

struct naming_case {
    const char* name;
    const char* product;
    const char* serial;
    const char* prefix;
    const char* device_name;
};

// The prefix uses product and serial only when both are present; otherwise it is "v4l2@", the node
// path, a dot and the serial, so an empty serial leaves a trailing dot. The name has no such
// fallback: empty parts stay visible as "Cam ()" or " (77)". The path in these literals has to
// match the fixture camera's path.
const naming_case k_naming_cases[] = {
    {"product_and_serial", "Cam", "123", "|Cam (123)|", "Cam (123)"},
    {"no_serial", "Cam", "", "|v4l2@/sim/device-test/video0.|", "Cam ()"},
    {"no_product", "", "77", "|v4l2@/sim/device-test/video0.77|", " (77)"},
};

class DeviceNamingTest : public ::testing::TestWithParam<naming_case> {};

TEST_P(DeviceNamingTest, PrefixAndNameComeFromProductAndSerial)
{
    const auto& param = GetParam();
    device_fixture fx(mono16_camera());
    const auto device = fx.make(sim_info(fx.camera.path(), param.product, param.serial));
    EXPECT_EQ(device->log_prefix(), param.prefix);
    EXPECT_EQ(device->name(), param.device_name);
    EXPECT_EQ(device->info().device_node, fx.camera.path());
}

// GoogleTest needs these names to be unique and free of spaces and punctuation, hence the separate
// name field instead of the product string.
INSTANTIATE_TEST_SUITE_P(Table, DeviceNamingTest, ::testing::ValuesIn(k_naming_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceObject, NodeIsClosedAfterConstructionAndFollowsClaimAndClose)
{
    device_fixture fx(mono16_camera());
    const auto device = fx.make();
    EXPECT_EQ(fx.camera.open_descriptors(), 0U);
    EXPECT_FALSE(device->opened());
    // Format state is available while the node is closed. This has to be an ASSERT because the
    // next line dereferences the pointer.
    ASSERT_NE(device->format_state(), nullptr);
    EXPECT_EQ(device->format_state()->current().width, 64U);

    // Repeating the cycle shows that closing leaves the device claimable and that no descriptor or
    // monitor piles up.
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(device->claim().has_value());
        EXPECT_TRUE(device->opened());
        EXPECT_EQ(fx.camera.open_descriptors(), 1U);
        ASSERT_TRUE(eventually([&] { return fx.udev.open_monitors() == 1; }, k_device_eventually));
        ASSERT_TRUE(device->close_device().has_value());
        EXPECT_FALSE(device->opened());
        EXPECT_EQ(fx.camera.open_descriptors(), 0U);
        // Checked without waiting: the monitor must be gone by the time close_device() returns.
        EXPECT_EQ(fx.udev.open_monitors(), 0U);
    }
    EXPECT_TRUE(device->close_device().has_value());   // not open: nothing to do
    // A close requested by the owner does not count as losing the device.
    EXPECT_EQ(fx.lost.load(), 0);
}

TEST(DeviceObject, SecondClaimReplacesTheMonitorAndKeepsTheNode)
{
    device_fixture fx(mono16_camera());
    const auto device = fx.make();
    ASSERT_TRUE(device->claim().has_value());
    ASSERT_TRUE(eventually([&] { return fx.udev.monitors_opened() == 1; }, k_device_eventually));
    // Capturing starts after the first claim, so the count below belongs to the second one.
    log_capture logs;
    ASSERT_TRUE(device->claim().has_value());
    EXPECT_EQ(logs.count("Device already claimed."), 1U);
    ASSERT_TRUE(eventually([&] { return fx.udev.monitors_opened() == 2; }, k_device_eventually));
    // Two monitors opened in total but one open now means the second claim closed the first
    // monitor.
    EXPECT_EQ(fx.udev.open_monitors(), 1U);
    EXPECT_EQ(fx.camera.open_descriptors(), 1U);
    // Claims are not counted: one close releases the node after two claims.
    ASSERT_TRUE(device->close_device().has_value());
    EXPECT_EQ(fx.camera.open_descriptors(), 0U);
}

TEST(DeviceObject, NodeThatCannotBeOpenedIsNotReportedAsOpened)
{
    device_fixture fx(mono16_camera());
    const auto device = fx.make();
    // Set after make(), so that the failure hits claim() and not construction.
    fx.camera.set_open_errno(EACCES);
    const auto claimed = device->claim();
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error(), std::error_code(EACCES, std::system_category()));
    EXPECT_FALSE(device->opened());
    EXPECT_EQ(fx.udev.monitors_opened(), 0U);
    fx.camera.set_open_errno(0);
    // A failed claim leaves the object usable, so it succeeds once the node can be opened again.
    EXPECT_TRUE(device->claim().has_value());
}

TEST(DeviceObject, RemovalWhileOpenCallsTheLostCallbackOnce)
{
    device_fixture fx(mono16_camera());
    const auto device = fx.make();
    ASSERT_TRUE(device->claim().has_value());
    ASSERT_TRUE(eventually([&] { return fx.udev.open_monitors() == 1; }, k_device_eventually));
    // Another node's removal must be ignored, and the repeated event for the camera must not be
    // reported twice: three events, one callback.
    fx.udev.emit("remove", "/sim/device-test/video1");
    fx.udev.emit("remove", fx.camera.path());
    fx.udev.emit("remove", fx.camera.path());
    // The monitor closes by itself after the removal, without close_device(); the callback count
    // is read only after that.
    ASSERT_TRUE(eventually([&] { return fx.udev.open_monitors() == 0; }, k_device_eventually));
    EXPECT_EQ(fx.lost.load(), 1);
    EXPECT_TRUE(device->opened());      // the owner decides when to close
    EXPECT_TRUE(device->close_device().has_value());
    EXPECT_EQ(fx.lost.load(), 1);
}

// The removal can come before the watching thread has run at all.
TEST(DeviceObject, RemovalRightAfterTheClaimIsReported)
{
    device_fixture fx(mono16_camera());
    const auto device = fx.make();
    ASSERT_TRUE(device->claim().has_value());
    // No wait here: the monitor must already be open when claim() returns, or a removal emitted at
    // once would be missed.
    EXPECT_EQ(fx.udev.open_monitors(), 1U);
    fx.udev.emit("remove", fx.camera.path());
    EXPECT_TRUE(eventually([&] { return fx.lost.load() == 1; }, k_device_eventually));
    EXPECT_TRUE(device->close_device().has_value());
}

TEST(DeviceObject, ExtensionUnitFileIsSoughtOnlyWithoutTheMakersControls)
{
    {
        device_fixture fx(mono16_camera({v4l2_sim::make_control(0x07F2D201, "Exposure Time", 1, 1000, 1, 100)}));
        // Capturing has to begin before make(), since the messages checked here are logged during
        // construction.
        log_capture logs;
        const auto device = fx.make();
        EXPECT_EQ(logs.count("|Cam (123)| Unable to determine uvc extension file"), 0U);
        EXPECT_EQ(logs.count("Unable to load uvc extension unit. Device will not have full functionality."), 0U);
    }
    {
        device_fixture fx(mono16_camera());
        log_capture logs;
        const auto device = fx.make();
        EXPECT_EQ(logs.count("|Cam (123)| Unable to determine uvc extension file"), 1U);
        EXPECT_EQ(logs.count("Unable to load uvc extension unit. Device will not have full functionality."), 1U);
        // With no extension file found, nothing may have been mapped on the camera.
        EXPECT_TRUE(fx.camera.mappings().empty());
    }
}

} // namespace

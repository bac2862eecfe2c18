/*
 * Builds camera settings and device objects for tests that run without hardware. A test picks a
 * configuration, constructs device_fixture with it and calls make, which connects a new device to
 * the simulated I/O and udev and counts its lost reports. Devices keep pointers into the fixture,
 * so it must outlive them.
 */
#pragma once
// A device object over a simulated camera and a simulated udev, for the
// device-object, property and capture tests.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"
#include "v4l2_device/impl/v4l2_device.h"

namespace {

inline v4l2_sim::sim_config mono16_camera(std::vector<v4l2_sim::sim_control> controls = {})
{
    v4l2_sim::sim_config config;
    // One format with one size and one interval of 1/200 s. The current settings below must match
    // an entry of this list.
    config.formats = {{V4L2_PIX_FMT_Y16, {{64, 48, {{1, 200}}}}}};
    config.fourcc = V4L2_PIX_FMT_Y16;
    config.width = 64;
    config.height = 48;
    config.interval = {1, 200};
    config.controls = std::move(controls);
    return config;
}

// YUYV has no PFNC value; its frames are as large as the driver says.
inline v4l2_sim::sim_config yuyv_camera()
{
    v4l2_sim::sim_config config = mono16_camera();
    // Changed in the offered list and in the current format, so that the two still agree.
    config.formats[0].fourcc = V4L2_PIX_FMT_YUYV;
    config.fourcc = V4L2_PIX_FMT_YUYV;
    return config;
}

inline v4l2drv::v4l2_device_info sim_info(const std::string& path, std::string product = "Cam",
                                          std::string serial = "123", std::string product_id = "0001")
{
    // Braces evaluate their elements from left to right, so product and serial are joined, as in
    // "Cam-123", before they are moved from.
    return {product + "-" + serial, path, "199e", std::move(product_id), std::move(product), "Maker",
            std::move(serial)};
}

class device_fixture {
public:
    explicit device_fixture(v4l2_sim::sim_config config, std::string path = "/sim/device-test/video0")
        : camera(std::move(path), std::move(config))
    {
    }

    std::shared_ptr<v4l2drv::impl::v4l2_device> make(v4l2drv::v4l2_device_info info,
                                                     std::chrono::microseconds frame_wait = std::chrono::seconds(2))
    {
        v4l2drv::impl::v4l2_device_platform platform;
        platform.io = &v4l2_sim::sim_camera::io();
        platform.udev = &udev;
        platform.extension_dirs = std::vector<std::string>{};
        // A test that expects no frame can pass a shorter wait than the default two seconds.
        platform.frame_wait = frame_wait;
        auto device = std::make_shared<v4l2drv::impl::v4l2_device>(info, std::move(platform));
        // The callback holds a bare this pointer. The counter is atomic, so it may be raised from
        // another thread while a test reads it.
        device->set_device_lost_callback([this] { lost.fetch_add(1); });
        return device;
    }
    std::shared_ptr<v4l2drv::impl::v4l2_device> make(std::chrono::microseconds frame_wait = std::chrono::seconds(2))
    {
        return make(sim_info(camera.path()), frame_wait);
    }

    v4l2_sim::sim_camera camera;
    v4l2_sim::sim_udev udev;
    std::atomic<int> lost{0};
};

} // namespace

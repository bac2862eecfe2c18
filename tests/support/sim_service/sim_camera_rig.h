#pragma once
// The simulated cameras of the service's test build: read from a small JSON
// file, each one a simulated V4L2 camera answering at its node path and a
// USB device with its video node in a stand-in udev tree. Cameras are
// plugged and unplugged by name at run time; an unplugged camera fails
// every request with ENODEV and leaves the tree with its remove events, a
// plugged one answers anew. Thread-safe.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim_service/scene_pattern.h"
#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"
#include "v4l2_device/impl/v4l2_device.h"

namespace sim_service {

struct rig_camera {
    std::string name; // the key of the control commands
    std::string node; // the video node path the camera answers at
    std::string product;
    std::string serial;
    std::string product_id;
    v4l2_sim::sim_config config;
    std::string pattern; // "counter", "stamp", "tinted_bayer" or "scene"
    scene_description scene; // the scene pattern's
    bool plugged = true; // plugged at start
};

class sim_camera_rig {
public:
    // The text of the problem when the file cannot be used.
    static std::expected<std::unique_ptr<sim_camera_rig>, std::string>
    load(const std::filesystem::path& file);
    static std::expected<std::unique_ptr<sim_camera_rig>, std::string> parse(const std::string& json_text);

    explicit sim_camera_rig(std::vector<rig_camera> cameras);
    ~sim_camera_rig();
    sim_camera_rig(const sim_camera_rig&) = delete;
    sim_camera_rig& operator=(const sim_camera_rig&) = delete;

    // The device layer's tables over the simulated cameras and udev; valid
    // while the rig lives.
    v4l2drv::impl::v4l2_device_platform platform() const;

    // False for an unknown name; plugging a plugged camera (or unplugging an
    // unplugged one) changes nothing and answers true.
    bool plug(const std::string& name);
    bool unplug(const std::string& name);

    // The service's first scan of the cameras waits this long before it
    // finds them, as at a boot where udev is still busy.
    void delay_first_scan(std::chrono::milliseconds delay);

private:
    struct slot {
        rig_camera description;
        std::string usb_syspath;
        std::unique_ptr<v4l2_sim::sim_camera> camera; // null while unplugged
    };

    void plug_locked(slot& camera);

    v4l2_sim::sim_udev m_udev;
    std::mutex m_mutex; // guards m_slots' cameras
    std::vector<slot> m_slots;
};

} // namespace sim_service

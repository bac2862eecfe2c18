#pragma once
// Adapter discovery over a simulated udev tree: USB cameras with their video
// nodes (each answered by a simulated camera), the service's device
// references over them, and a factory that counts what it was asked to make.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "support/eventually.h"
#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"
#include "v4l2_device/adapter.h"
#include "v4l2_device/adapter_enumerator.h"
#include "v4l2_device/device_name.h"
#include "v4l2_device/v4l2_device_ref.h"

namespace {

using namespace std::chrono_literals;

constexpr auto k_discovery_eventually = 30s;

// The udev that the listed references' unplug monitors watch; the tree
// that discovery scans is each test's own.
inline v4l2_sim::sim_udev& listed_monitor_udev()
{
    static v4l2_sim::sim_udev udev;
    return udev;
}

// The service's device reference over the simulated cameras; the extension
// files are searched only in the folders given.
inline std::expected<std::shared_ptr<v4l2drv::v4l2_device_ref>, std::error_code>
make_listed_reference(const v4l2drv::v4l2_device_info& info, std::vector<std::string> extension_dirs = {})
{
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &listed_monitor_udev();
    platform.extension_dirs = std::move(extension_dirs);
    return v4l2drv::make_v4l2_device_ref(info, platform);
}

// Wraps the service's factory over the simulated cameras; can fail for one node and can hold every
// call until released.
class counting_factory {
public:
    v4l2drv::device_ref_factory function()
    {
        return [this](const v4l2drv::v4l2_device_info& info) { return make(info); };
    }

    std::vector<v4l2drv::v4l2_device_info> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::size_t count() const { return calls().size(); }
    void fail_for(std::string device_node)
    {
        std::lock_guard lock(m_mutex);
        m_failing_node = std::move(device_node);
    }
    void search_extension_files_in(std::vector<std::string> dirs)
    {
        std::lock_guard lock(m_mutex);
        m_extension_dirs = std::move(dirs);
    }
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_released.notify_all();
    }
    bool returned_once() const
    {
        std::lock_guard lock(m_mutex);
        return m_returned > 0;
    }

private:
    std::expected<std::shared_ptr<v4l2drv::v4l2_device_ref>, std::error_code>
    make(const v4l2drv::v4l2_device_info& info)
    {
        std::unique_lock lock(m_mutex);
        m_calls.push_back(info);
        m_released.wait(lock, [this] { return !m_held; });
        ++m_returned;
        if (info.device_node == m_failing_node)
            return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
        return make_listed_reference(info, m_extension_dirs);
    }

    mutable std::mutex m_mutex;     // guards everything below
    std::condition_variable m_released;
    std::vector<v4l2drv::v4l2_device_info> m_calls;
    std::string m_failing_node;
    std::vector<std::string> m_extension_dirs;
    bool m_held = false;
    std::size_t m_returned = 0;
};

struct sim_video_node {
    std::string devnode;
    bool metadata = false;
};

// A USB device with its attributes (an absent key is a missing attribute)
// and its video nodes in udev's order.
struct sim_usb_camera {
    std::map<std::string, std::string> attrs;
    std::vector<sim_video_node> nodes;
};

inline sim_usb_camera maker_camera(std::string product, std::string serial, std::vector<sim_video_node> nodes,
                                   std::string product_id = "8201")
{
    return {{{"idVendor", "7f2d"}, {"idProduct", std::move(product_id)}, {"product", std::move(product)},
             {"serial", std::move(serial)}},
            std::move(nodes)};
}

class DiscoveryTest : public ::testing::Test {
protected:
    // Adds the camera to the tree; with plugged, each node's "add" event
    // follows. Answers the USB device's syspath.
    std::string add_camera(const sim_usb_camera& camera, bool plugged = false)
    {
        const std::string usb = "/sys/devices/pci0/usb1/1-" + std::to_string(++m_ports);
        const std::string usb_interface = usb + "/1-" + std::to_string(m_ports) + ":1.0";
        m_udev.add_device({usb, "usb", "usb_device", "", camera.attrs, ""});
        m_udev.add_device({usb_interface, "usb", "usb_interface", "", {}, usb});
        for (const auto& node : camera.nodes) {
            v4l2_sim::sim_config config;
            config.metadata_node = node.metadata;
            m_cameras.push_back(std::make_unique<v4l2_sim::sim_camera>(node.devnode, config));
            v4l2_sim::sim_udev_device video{usb_interface + "/video4linux/" + node.devnode.substr(node.devnode.rfind('/') + 1),
                                            "video4linux", "", node.devnode, {{"index", node.metadata ? "1" : "0"}},
                                            usb_interface};
            if (plugged)
                m_udev.plug(std::move(video));
            else
                m_udev.add_device(std::move(video));
        }
        return usb;
    }

    void start()
    {
        m_enumerator.start();
        ASSERT_TRUE(test_support::eventually([&] { return !m_enumerator.get_adapters().empty(); },
                                             k_discovery_eventually));
        ASSERT_TRUE(test_support::eventually([&] { return m_udev.open_monitors() == 1; }, k_discovery_eventually));
        m_adapter = m_enumerator.get_adapters().front();
    }

    // Waits until the scan that an event started has finished; what it did
    // is seen from then on.
    void wait_for_scans(std::size_t total)
    {
        ASSERT_TRUE(test_support::eventually([&] { return m_enumerator.finished_scans() >= total; },
                                             k_discovery_eventually));
    }

    std::vector<std::string> listed_ids() const
    {
        std::vector<std::string> ids;
        for (const auto& entry : m_adapter->entries())
            ids.push_back(entry.id);
        return ids;
    }
    std::vector<std::string> listed_nodes() const
    {
        std::vector<std::string> nodes;
        for (const auto& entry : m_adapter->entries())
            nodes.push_back(entry.device_node);
        return nodes;
    }
    std::shared_ptr<v4l2drv::v4l2_device_ref> listed_reference(const std::string& id) const
    {
        return m_adapter->find_device(id);
    }

    v4l2_sim::sim_udev m_udev;
    std::vector<std::unique_ptr<v4l2_sim::sim_camera>> m_cameras;
    counting_factory m_factory;
    v4l2drv::adapter_enumerator m_enumerator{m_factory.function(), m_udev, v4l2_sim::sim_camera::io()};
    std::shared_ptr<v4l2drv::adapter> m_adapter;

private:
    int m_ports = 0;
};

} // namespace

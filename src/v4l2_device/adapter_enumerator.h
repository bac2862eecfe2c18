#pragma once
// Discovery of the V4L2 devices the service offers: one background thread
// scans udev once at start and again after every event of the video
// subsystem, and keeps the default adapter's device list current. Listed
// devices keep their references across scans; a reference is made only for
// a device that is new, came back at another node, or was lost. The first
// scan is waited for: by start, for a while, so that a service that
// listens once it has started lists the cameras present at its start to
// its first client, and by get_adapters, for as long as it takes.
// Thread-safe: start, stop and the destructor belong to the owner's thread,
// get_adapters may be called from any thread. The device-reference factory
// runs on the discovery thread, with no adapter mutex held.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "v4l2_device/adapter.h"
#include "v4l2_device/impl/v4l2_device.h"
#include "v4l2_device/sys_io.h"
#include "v4l2_device/udev_api.h"
#include "v4l2_device/v4l2_device_info.h"
#include "v4l2_device/v4l2_device_ref.h"

namespace v4l2drv {

// Makes the device reference of one accepted video node; an error leaves the
// node unlisted for this scan.
using device_ref_factory =
    std::function<std::expected<std::shared_ptr<v4l2_device_ref>, std::error_code>(const v4l2_device_info&)>;

class adapter_enumerator {
public:
    static constexpr const char* k_default_adapter_name = "V4L2 Adapter 0";
    static constexpr const char* k_default_adapter_display_name = "V4L2 Devices";

    // The service's discovery: every accepted node gets a V4L2 device
    // reference (make_v4l2_device_ref) over the platform, whose tables must
    // outlive the enumerator and every reference.
    explicit adapter_enumerator(impl::v4l2_device_platform platform = {});
    // The tables must outlive the enumerator.
    explicit adapter_enumerator(device_ref_factory factory, const udev_api& udev = system_udev(),
                                const sys_io& io = system_io());
    ~adapter_enumerator();
    adapter_enumerator(const adapter_enumerator&) = delete;
    adapter_enumerator& operator=(const adapter_enumerator&) = delete;

    // How long start waits for the first scan at most: a udev still busy at
    // boot must not keep the service from starting.
    static constexpr std::chrono::seconds k_first_scan_wait{10};

    // Starts the discovery thread (one still running is stopped first) and
    // returns once its first scan has ended, or after `first_scan_wait`,
    // which is logged.
    void start(std::chrono::milliseconds first_scan_wait = k_first_scan_wait);
    // Stops the thread, then empties every adapter's device list without
    // notifying. The adapters stay.
    void stop();
    // Empty before start; from start until the first scan has ended, waits
    // for it.
    std::vector<std::shared_ptr<adapter>> get_adapters() const;
    // How many scans have ended, a failed one too; whoever reads it sees
    // what those scans did to the lists and their notifications.
    std::size_t finished_scans() const;

private:
    void thread_main(std::stop_token stop);
    void stop_thread();
    void end_first_scan();
    void update();
    void enumerate_video_devices(adapter& target, const std::vector<v4l2_device_info>& nodes);
    std::vector<device_entry> collect_entries(const std::vector<v4l2_device_info>& nodes,
                                              const std::vector<device_entry>& listed);

    const device_ref_factory m_factory;
    const udev_api& m_udev;
    const sys_io& m_io;
    mutable std::mutex m_adapters_mutex;            // guards m_adapters; held while a scan's nodes update the lists
    std::vector<std::shared_ptr<adapter>> m_adapters;
    std::size_t m_finished_scans = 0;               // guarded by m_adapters_mutex
    // Never held for long, so that start's wait ends in time while a scan
    // holds the adapters mutex.
    mutable std::mutex m_first_scan_mutex;          // guards m_first_scan_pending
    mutable std::condition_variable m_first_scan_ended;
    bool m_first_scan_pending = false;              // from start until the thread's first scan ended
    std::jthread m_thread;                          // last: joined before the rest goes
};

} // namespace v4l2drv

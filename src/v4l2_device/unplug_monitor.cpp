/*
 * Opens a udev monitor on the video4linux subsystem and runs the thread body that reads its events
 * until the one watched node is removed. The event handler answers whether the wait goes on: true
 * keeps watching, false ends the loop and with it the thread body.
 */
#include "v4l2_device/unplug_monitor.h"

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>

#include <unistd.h>

#include "gds_helper/log.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"
#include "v4l2_device/log_category.h"
#include "v4l2_device/udev_wait.h"

namespace v4l2drv {

void monitor_udev_dev(std::stop_token stop, std::string devnode, std::function<void()> lost, const udev_api& udev)
{
    // devnode and lost are passed by reference, which holds because this call returns only when
    // the watch has ended.
    watch_unplug_monitor(std::move(stop), devnode, lost, open_unplug_monitor(udev));
}

std::unique_ptr<udev_monitor> open_unplug_monitor(const udev_api& udev)
{
    auto monitor = udev.open_monitor("video4linux");
    if (monitor)
        return std::move(*monitor);
    if (monitor.error() == udev_open_failure::context)
        BRUMO_LOG(spdlog::level::err, k_category, "Failed to create udev context");
    else
        BRUMO_LOG(spdlog::level::err, k_category, "Failed to create udev monitor");
    return nullptr;
}

std::string unplug_thread_name(std::string_view devnode)
{
    constexpr std::string_view k_prefix = "unplug-";
    constexpr std::size_t k_longest = 15;
    const std::size_t slash = devnode.rfind('/');
    // The prefix takes 7 of the 15 characters and leaves 8: "v4l-subdev12" has 12, loses its first
    // 4 and gives "unplug-subdev12".
    std::string_view file = slash == std::string_view::npos ? devnode : devnode.substr(slash + 1);
    // The end tells nodes apart ("video12"), so that is what stays.
    if (file.size() > k_longest - k_prefix.size())
        file.remove_prefix(file.size() - (k_longest - k_prefix.size()));
    return std::string(k_prefix) + std::string(file);
}

void watch_unplug_monitor(std::stop_token stop, const std::string& devnode, const std::function<void()>& lost,
                          std::unique_ptr<udev_monitor> monitor)
{
    // Signal masks and names belong to a thread, so both calls must run on the watching thread
    // itself.
    gds_helper::unblock_sigbus();
    (void)gds_helper::set_thread_name(unplug_thread_name(devnode));
    if (!monitor)
        return;

    // A stop request wakes the wait at once instead of after its time-out,
    // so closing a device does not wait for the next second.
    watch_until_stopped(std::move(stop), monitor->fd(), [&] {
        // A failed receive is only logged; the watch must outlive it or a later removal would go
        // unnoticed.
        const auto event = monitor->receive();
        if (!event) {
            BRUMO_LOG(spdlog::level::err, k_category, "No Device from udev_monitor_receive_device. An error occured.");
            return true;
        }
        // An event without a node cannot be ours.
        if (event->devnode.empty() || event->devnode != devnode)
            return true;
        if (event->action == "remove") {
            BRUMO_LOG(spdlog::level::err, k_category, "Device lost: {}", devnode);
            if (lost)
                lost();
            // Ending the loop here is what limits lost to one call.
            return false;
        }
        BRUMO_LOG(spdlog::level::warn, k_category, "Received an event for device: '{}' This should not happen.",
                  event->action);
        return true;
    });
}

} // namespace v4l2drv

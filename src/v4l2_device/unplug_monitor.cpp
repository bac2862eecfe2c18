#include "v4l2_device/unplug_monitor.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "gds_helper/log.h"
#include "gds_helper/thread_name.h"
#include "gds_helper/unique_fd.h"
#include "v4l2_device/log_category.h"
#include "v4l2_device/stop_eventfd.h"

namespace v4l2drv {

void monitor_udev_dev(std::stop_token stop, std::string devnode, std::function<void()> lost, const udev_api& udev)
{
    watch_unplug_monitor(std::move(stop), devnode, lost, open_unplug_monitor(udev));
}

std::unique_ptr<udev_monitor> open_unplug_monitor(const udev_api& udev)
{
    auto monitor = udev.open_monitor("video4linux");
    if (monitor)
        return std::move(*monitor);
    if (monitor.error() == udev_open_failure::context)
        BRUMO_LOG(4, k_category, "Failed to create udev context");
    else
        BRUMO_LOG(4, k_category, "Failed to create udev monitor");
    return nullptr;
}

std::string unplug_thread_name(std::string_view devnode)
{
    constexpr std::string_view k_prefix = "unplug-";
    constexpr std::size_t k_longest = 15;
    const std::size_t slash = devnode.rfind('/');
    std::string_view file = slash == std::string_view::npos ? devnode : devnode.substr(slash + 1);
    // The end tells nodes apart ("video12"), so that is what stays.
    if (file.size() > k_longest - k_prefix.size())
        file.remove_prefix(file.size() - (k_longest - k_prefix.size()));
    return std::string(k_prefix) + std::string(file);
}

void watch_unplug_monitor(std::stop_token stop, const std::string& devnode, const std::function<void()>& lost,
                          std::unique_ptr<udev_monitor> monitor)
{
    (void)set_thread_name(unplug_thread_name(devnode));
    if (!monitor)
        return;

    // A stop request wakes the wait at once instead of after its time-out,
    // so closing a device does not wait for the next second.
    gds_helper::unique_fd stop_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::stop_callback on_stop(stop, [fd = stop_fd.get()] {
        if (fd >= 0)
            wake(fd);
    });

    while (!stop.stop_requested()) {
        std::array<pollfd, 2> watch{pollfd{monitor->fd(), POLLIN, 0}, pollfd{stop_fd.get(), POLLIN, 0}};
        const int ready = ::poll(watch.data(), stop_fd.valid() ? 2 : 1, k_wait_ms);
        if (ready <= 0 || (watch[0].revents & POLLIN) == 0)
            continue;

        const auto event = monitor->receive();
        if (!event) {
            BRUMO_LOG(4, k_category, "No Device from udev_monitor_receive_device. An error occured.");
            continue;
        }
        // An event without a node cannot be ours.
        if (event->devnode.empty() || event->devnode != devnode)
            continue;
        if (event->action == "remove") {
            BRUMO_LOG(4, k_category, "Device lost: {}", devnode);
            if (lost)
                lost();
            return;
        }
        BRUMO_LOG(3, k_category, "Received an event for device: '{}' This should not happen.", event->action);
    }
}

} // namespace v4l2drv

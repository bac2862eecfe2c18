#pragma once
// Watches the kernel's device events for the removal of one V4L2 node while
// its device is open. Runs as the body of one stoppable thread per open
// device; the lost callback runs on that thread and must not join it.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "v4l2_device/udev_api.h"

namespace v4l2drv {

// Ends on a stop request (without calling lost), after the removal of the
// node has been reported to lost (called at most once), or at once when no
// udev monitor can be made.
void monitor_udev_dev(std::stop_token stop, std::string devnode, std::function<void()> lost,
                      const udev_api& udev = system_udev());

// The monitor of the video subsystem, or null (logged) when none can be
// made. It holds every event from its opening on, so a caller that opens it
// before it starts the watching thread misses no removal in between.
std::unique_ptr<udev_monitor> open_unplug_monitor(const udev_api& udev);
// The watching thread's name: "unplug-" and the end of the node's file name,
// within the platform's 15 characters ("/dev/video12" gives "unplug-video12").
std::string unplug_thread_name(std::string_view devnode);
// monitor_udev_dev over a monitor already opened; ends at once without one.
void watch_unplug_monitor(std::stop_token stop, const std::string& devnode, const std::function<void()>& lost,
                          std::unique_ptr<udev_monitor> monitor);

} // namespace v4l2drv

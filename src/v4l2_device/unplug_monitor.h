#pragma once
// Watches the kernel's device events for the removal of one V4L2 node while
// its device is open. Runs as the body of one stoppable thread per open
// device; the lost callback runs on that thread and must not join it.
#include <functional>
#include <stop_token>
#include <string>

#include "v4l2_device/udev_api.h"

namespace v4l2drv {

// Ends on a stop request (without calling lost), after the removal of the
// node has been reported to lost (called at most once), or at once when no
// udev monitor can be made.
void monitor_udev_dev(std::stop_token stop, std::string devnode, std::function<void()> lost,
                      const udev_api& udev = system_udev());

} // namespace v4l2drv

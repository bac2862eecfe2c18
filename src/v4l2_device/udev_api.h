#pragma once
// The seam between the device layer and udev: the monitor of kernel device
// events goes through this interface, so tests can deliver events of
// simulated devices. The real implementation wraps libudev. An interface
// object is immutable and shared by every thread; one monitor belongs to one
// thread.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace v4l2drv {

struct udev_event {
    std::string action;     // "add", "remove", "change", ...
    std::string devnode;    // empty when the event's device has no node
};

class udev_monitor {
public:
    virtual ~udev_monitor() = default;
    // Readable while an event waits; owned by the monitor.
    virtual int fd() const noexcept = 0;
    // The next event; nothing when none could be received.
    virtual std::optional<udev_event> receive() = 0;
};

enum class udev_open_failure { context, monitor };

class udev_api {
public:
    virtual ~udev_api() = default;
    // A receiving monitor of the "udev" netlink source, filtered on the
    // subsystem.
    virtual std::expected<std::unique_ptr<udev_monitor>, udev_open_failure>
    open_monitor(std::string_view subsystem) const = 0;
};

// The implementation over libudev.
const udev_api& system_udev() noexcept;

} // namespace v4l2drv

#pragma once
// The seam between the device layer and udev: the monitor of kernel device
// events and the enumeration of devices go through this interface, so tests
// can deliver events and device trees of simulated devices. The real implementation wraps libudev. An interface
// object is immutable and shared by every thread; one monitor belongs to one
// thread.
#include <expected>
#include <functional>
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

enum class udev_open_failure { context, monitor, enumeration };

// One device of an enumeration, valid only during the visit that hands it out.
class udev_device_view {
public:
    virtual ~udev_device_view() = default;
    // Empty when the device has no node.
    virtual std::string devnode() const = 0;
    // Nothing when the device has no such attribute; an attribute that exists
    // may still be empty.
    virtual std::optional<std::string> sysattr(std::string_view name) const = 0;
    // The nearest ancestor of that subsystem and device type; null when there
    // is none. Owned by this device.
    virtual const udev_device_view* ancestor(std::string_view subsystem, std::string_view devtype) const = 0;
};

using udev_visitor = std::function<void(const udev_device_view&)>;

class udev_api {
public:
    virtual ~udev_api() = default;
    // A receiving monitor of the "udev" netlink source, filtered on the
    // subsystem.
    virtual std::expected<std::unique_ptr<udev_monitor>, udev_open_failure>
    open_monitor(std::string_view subsystem) const = 0;
    // Visits every device of the subsystem once, in udev's order. A device
    // that vanishes between the listing and its visit is passed over.
    virtual std::expected<void, udev_open_failure> enumerate(std::string_view subsystem,
                                                             const udev_visitor& visit) const = 0;
};

// The implementation over libudev.
const udev_api& system_udev() noexcept;

} // namespace v4l2drv

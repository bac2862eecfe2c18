/*
 * Walks udev's list of video nodes and answers the first one whose USB ancestor carries the wanted
 * serial number. One lookup is a snapshot: it builds its own udev context, copies the camera's
 * identity out of sysfs strings and releases its udev objects before it returns. The waiting
 * variant repeats that snapshot until a fitting camera appears or the time runs out, so no state
 * is kept between tries.
 */
#include "camera_lookup.h"

#include <memory>
#include <thread>

#include <libudev.h>

namespace realkernel {

namespace {

struct udev_unref_fn {
    void operator()(udev* context) const noexcept { udev_unref(context); }
};
struct enumerate_unref_fn {
    void operator()(udev_enumerate* enumerate) const noexcept { udev_enumerate_unref(enumerate); }
};
struct device_unref_fn {
    void operator()(udev_device* device) const noexcept { udev_device_unref(device); }
};

// libudev answers null for an absent attribute, and a std::string must not be built from null, so
// absence becomes an empty string.
std::string text(const char* value)
{
    return value == nullptr ? std::string() : std::string(value);
}

std::string usb_attr(udev_device* usb, const char* name)
{
    return text(udev_device_get_sysattr_value(usb, name));
}

} // namespace

std::optional<found_camera> find_camera(const std::string& serial)
{
    const std::unique_ptr<udev, udev_unref_fn> context(udev_new());
    if (!context)
        return std::nullopt;
    const std::unique_ptr<udev_enumerate, enumerate_unref_fn> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate)
        return std::nullopt;
    udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux");
    udev_enumerate_scan_devices(enumerate.get());
    // The entries belong to the enumeration, which has to outlive this loop.
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate.get()); entry != nullptr;
         entry = udev_list_entry_get_next(entry)) {
        const std::unique_ptr<udev_device, device_unref_fn> node(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!node || text(udev_device_get_sysattr_value(node.get(), "index")) != "0")
            continue;
        // Owned by the node's device.
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node.get(), "usb", "usb_device");
        if (usb == nullptr || usb_attr(usb, "serial") != serial)
            continue;
        const std::string devnode = text(udev_device_get_devnode(node.get()));
        // A node without a device file cannot be opened, so the search goes on.
        if (devnode.empty())
            continue;
        found_camera camera;
        camera.info.device_node = devnode;
        camera.info.vendor_id = usb_attr(usb, "idVendor");
        camera.info.product_id = usb_attr(usb, "idProduct");
        camera.info.product_name = usb_attr(usb, "product");
        camera.info.manufacturer = usb_attr(usb, "manufacturer");
        camera.info.serial_number = serial;
        camera.info.id = camera.info.product_name + "-" + serial;
        camera.usb_devnum = usb_attr(usb, "devnum");
        return camera;
    }
    return std::nullopt;
}

std::optional<found_camera> wait_for_camera(const std::string& serial, std::chrono::seconds limit,
                                            const std::string& not_devnum)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto camera = find_camera(serial);
        // Just after an unplug the old entry may still be listed: with `not_devnum` "5", a camera
        // numbered 5 is passed over and one numbered 6 is accepted.
        if (camera && (not_devnum.empty() || camera->usb_devnum != not_devnum))
            return camera;
        // Tested after the lookup, so a limit of zero still gives one try.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace realkernel

/*
 * Turns udev's video4linux nodes into identity records, and separately asks one node whether it
 * captures video. The scan passes each enumerated node through accepted_node, which climbs to the
 * USB device above it, applies the refusal and the product id pattern, and fills the record from
 * sysfs attributes. The scan issues no ioctl; is_capture_node is the step that claims a node and
 * queries it.
 */
#include "v4l2_device/video_node_scan.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include <linux/videodev2.h>

#include "v4l2_device/device_node.h"

namespace v4l2drv {

namespace {

constexpr const char* k_vendor_id = "7f2d";
constexpr const char* k_manufacturer = "Quarnet";
constexpr const char* k_refused_product = "FALTOR-2";

// The maker's product ids are the patterns "82.." to "87.." searched
// anywhere in the text, with "." as in ECMAScript: any character but a line
// terminator. Matched by hand, since the six patterns need no regex engine.
bool is_pattern_character(char c)
{
    return c != '\n' && c != '\r';
}

bool is_maker_product_id(std::string_view product_id)
{
    // Adding 4 to i instead of subtracting it from the unsigned size keeps ids shorter than four
    // characters from wrapping around. The match may start anywhere: "x8512" is accepted at i = 1,
    // "8812" nowhere.
    for (std::size_t i = 0; i + 4 <= product_id.size(); ++i) {
        if (product_id[i] == '8' && product_id[i + 1] >= '2' && product_id[i + 1] <= '7' &&
            is_pattern_character(product_id[i + 2]) && is_pattern_character(product_id[i + 3]))
            return true;
    }
    return false;
}

bool is_refused(const udev_device_view& usb)
{
    return usb.sysattr("idVendor") == k_vendor_id && usb.sysattr("product") == k_refused_product;
}

std::string without_white_space(std::string text)
{
    // The unsigned char parameter matters: std::isspace is undefined for negative values, which
    // bytes above 0x7f can be as plain char.
    std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
    return text;
}

std::optional<v4l2_device_info> accepted_node(const udev_device_view& node)
{
    std::string devnode = node.devnode();
    if (devnode.empty())
        return std::nullopt;
    const udev_device_view* usb = node.ancestor("usb", "usb_device");
    if (usb == nullptr || is_refused(*usb))
        return std::nullopt;

    v4l2_device_info info;
    info.manufacturer = k_manufacturer;
    info.vendor_id = k_vendor_id;
    info.device_node = std::move(devnode);
    if (auto product_id = usb->sysattr("idProduct")) {
        if (!is_maker_product_id(*product_id))
            return std::nullopt;
        info.product_id = std::move(*product_id);
    }
    info.product_name = usb->sysattr("product").value_or("");
    info.serial_number = without_white_space(usb->sysattr("serial").value_or(""));
    // Product "Cam A" with serial "12 34" gives "Cam A-1234"; with both attributes missing the id
    // is just "-".
    info.id = info.product_name + "-" + info.serial_number;
    return info;
}

} // namespace

std::expected<std::vector<v4l2_device_info>, udev_open_failure> scan_video_nodes(const udev_api& udev)
{
    std::vector<v4l2_device_info> nodes;
    auto walked = udev.enumerate("video4linux", [&](const udev_device_view& node) {
        if (auto info = accepted_node(node))
            nodes.push_back(std::move(*info));
    });
    if (!walked)
        return std::unexpected(walked.error());
    return nodes;
}

bool is_capture_node(const std::string& path, const sys_io& io)
{
    device_node node(path, io);
    if (!node.claim())
        return true;
    v4l2_capability cap{};
    if (!node.ioctl(VIDIOC_QUERYCAP, &cap))
        return true;
    // The device's capabilities cover every node of the camera; only the
    // node's own tell what this node streams.
    const std::uint32_t own = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    // uvcvideo's metadata node lists video capture among the device-wide capabilities but not in
    // device_caps, so it yields false here.
    return (own & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

} // namespace v4l2drv

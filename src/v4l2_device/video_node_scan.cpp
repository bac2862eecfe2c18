#include "v4l2_device/video_node_scan.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <regex>

#include <linux/videodev2.h>

#include "v4l2_device/device_node.h"

namespace v4l2drv {

namespace {

constexpr const char* k_vendor_id = "7f2d";
constexpr const char* k_manufacturer = "Quarnet";
constexpr const char* k_refused_product = "FALTOR-2";

const std::array<std::regex, 6>& product_id_patterns()
{
    static const std::array<std::regex, 6> patterns{std::regex("82.."), std::regex("83.."), std::regex("84.."),
                                                    std::regex("85.."), std::regex("86.."), std::regex("87..")};
    return patterns;
}

bool is_maker_product_id(const std::string& product_id)
{
    const auto& patterns = product_id_patterns();
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::regex& pattern) { return std::regex_search(product_id, pattern); });
}

bool is_refused(const udev_device_view& usb)
{
    return usb.sysattr("idVendor") == k_vendor_id && usb.sysattr("product") == k_refused_product;
}

std::string without_white_space(std::string text)
{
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
    return (own & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

} // namespace v4l2drv

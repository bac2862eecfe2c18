#pragma once
// The identity of one accepted V4L2 video node, as discovery found it.
// A plain value; copied freely.
#include <string>

namespace v4l2drv {

struct v4l2_device_info {
    std::string id;             // product name, "-", serial number
    std::string device_node;    // e.g. "/dev/video0"
    std::string vendor_id;      // hexadecimal text, as udev gives it
    std::string product_id;     // hexadecimal text, as udev gives it
    std::string product_name;
    std::string manufacturer;
    std::string serial_number;

    bool operator==(const v4l2_device_info&) const = default;
};

} // namespace v4l2drv

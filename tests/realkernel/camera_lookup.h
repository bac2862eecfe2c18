#pragma once
// Finds an emulated USB camera's capture node the way discovery does: walks
// the video4linux devices, keeps the capture nodes (index 0) and reads
// vendor, product and serial from the USB device above each in sysfs.
#include <chrono>
#include <optional>
#include <string>

#include "v4l2_device/v4l2_device_info.h"

namespace realkernel {

struct found_camera {
    v4l2drv::v4l2_device_info info;
    std::string usb_devnum;     // changes when the camera enumerates again
};

// The capture node of the camera with this serial number, when one exists now.
std::optional<found_camera> find_camera(const std::string& serial);

// Waits (bounded) for a camera with this serial whose USB device number is
// not `not_devnum`; an empty `not_devnum` accepts any.
std::optional<found_camera> wait_for_camera(const std::string& serial, std::chrono::seconds limit,
                                            const std::string& not_devnum = {});

} // namespace realkernel

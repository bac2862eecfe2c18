#pragma once
// The name under which the service lists a device and the device object
// names itself: product name and serial number, "Cam (42)".
#include <string>

#include "v4l2_device/v4l2_device_info.h"

namespace v4l2drv {

std::string make_device_name(const v4l2_device_info& info);

} // namespace v4l2drv

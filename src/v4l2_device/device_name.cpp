/*
 * Joins product name and serial number into one string with fmt.
 */
#include "v4l2_device/device_name.h"

#include <fmt/format.h>

namespace v4l2drv {

std::string make_device_name(const v4l2_device_info& info)
{
    return fmt::format("{} ({})", info.product_name, info.serial_number);
}

} // namespace v4l2drv

#pragma once
// A failed driver call's status as an error of the driver error domain.
#include <system_error>

#include "gds_helper/driver_error_category.h"
#include "gds_helper/driver_status.h"

namespace v4l2drv {

using gds_helper::driver_status;

inline std::error_code driver_error(driver_status status)
{
    return {static_cast<int>(status), get_driver_error_category()};
}

} // namespace v4l2drv

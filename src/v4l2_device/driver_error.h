#pragma once
// A failed driver call's code as an error of the driver error domain.
#include <system_error>

#include "gds_helper/driver_error_category.h"

namespace v4l2drv {

inline std::error_code driver_error(int code)
{
    return {code, get_driver_error_category()};
}

} // namespace v4l2drv

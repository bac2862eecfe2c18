#pragma once
// The answer of a request a device or interface does not implement.
#include <system_error>

namespace gds_service {

inline std::error_code not_supported()
{
    return std::make_error_code(std::errc::operation_not_supported);
}

} // namespace gds_service

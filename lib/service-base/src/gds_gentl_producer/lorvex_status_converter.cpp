/*
 * Converts a driver status in two steps: the numeric value is looked up in the helper's status
 * table, then the entry's enumerator selects the GenTL code. The text carries the table's name for
 * the status, or the category's message when the table has no such value.
 */
#include "gds_gentl_producer/lorvex_status_converter.h"

#include <fmt/format.h>

#include "gds_helper/driver_error_category.h"
#include "gds_helper/driver_status.h"

namespace gds_producer {

namespace {

using gds_helper::driver_status;

// Every status of the driver's table has its GenTL error here: a status added
// there and not here is a compiler warning.
GenTL::GC_ERROR gentl_error_of(driver_status status) noexcept
{
    // Several statuses share one GenTL code, so the code alone does not identify the status; for
    // example stream_running, write_protect and access_denied all become GC_ERR_ACCESS_DENIED. The
    // name in the error text keeps them apart.
    switch (status) {
    case driver_status::generic_error: return GenTL::GC_ERR_ERROR;
    case driver_status::not_implemented: return GenTL::GC_ERR_NOT_IMPLEMENTED;
    case driver_status::invalid_parameter: return GenTL::GC_ERR_INVALID_PARAMETER;
    case driver_status::access_denied: return GenTL::GC_ERR_ACCESS_DENIED;
    case driver_status::timeout: return GenTL::GC_ERR_TIMEOUT;
    case driver_status::out_of_memory: return GenTL::GC_ERR_OUT_OF_MEMORY;
    case driver_status::stream_running: return GenTL::GC_ERR_ACCESS_DENIED;
    case driver_status::device_lost: return GenTL::GC_ERR_CUSTOM_ID;
    case driver_status::device_not_open: return GenTL::GC_ERR_INVALID_HANDLE;
    case driver_status::invalid_address: return GenTL::GC_ERR_INVALID_ADDRESS;
    case driver_status::write_protect: return GenTL::GC_ERR_ACCESS_DENIED;
    case driver_status::bad_alignment: return GenTL::GC_ERR_INVALID_VALUE;
    case driver_status::busy: return GenTL::GC_ERR_BUSY;
    case driver_status::msg_timeout: return GenTL::GC_ERR_TIMEOUT;
    case driver_status::invalid_header: return GenTL::GC_ERR_ERROR;
    case driver_status::wrong_config: return GenTL::GC_ERR_ERROR;
    case driver_status::unsupported_driver: return GenTL::GC_ERR_ERROR;
    }
    // Reached only by a value that matches no enumerator; it also gives the function a result on
    // every path.
    return GenTL::GC_ERR_ERROR;
}

} // namespace

std::optional<GenTL::Error> lorvex_status_converter(int value, const std::error_category& category)
{
    if (&category != &get_driver_error_category())
        return std::nullopt;
    // The lookup yields null for a value outside the table, which then falls through to the
    // generic error below.
    if (const auto* entry = gds_helper::find_driver_status(value))
        return GenTL::Error{gentl_error_of(entry->status), fmt::format("lorvex-status: {}", entry->name)};
    return GenTL::Error{GenTL::GC_ERR_ERROR, fmt::format("lorvex-status: {}", category.message(value))};
}

} // namespace gds_producer

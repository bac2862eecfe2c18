#include "gds_gentl_producer/lorvex_status_converter.h"

#include <fmt/format.h>

#include "gds_helper/driver_error_category.h"

namespace gds_producer {

namespace {

struct status_row {
    int status;
    GenTL::GC_ERROR code;
    const char* text;
};

constexpr status_row k_rows[] = {
    {-1, GenTL::GC_ERR_ERROR, "lorvex-status: generic_error"},
    {-2, GenTL::GC_ERR_NOT_IMPLEMENTED, "lorvex-status: not_implemented"},
    {-3, GenTL::GC_ERR_INVALID_PARAMETER, "lorvex-status: invalid_parameter"},
    {-4, GenTL::GC_ERR_ACCESS_DENIED, "lorvex-status: access_denied"},
    {-5, GenTL::GC_ERR_TIMEOUT, "lorvex-status: timeout"},
    {-6, GenTL::GC_ERR_OUT_OF_MEMORY, "lorvex-status: out_of_memory"},
    {-7, GenTL::GC_ERR_ACCESS_DENIED, "lorvex-status: Stream already running"},
    {-11, GenTL::GC_ERR_CUSTOM_ID, "lorvex-status: device_lost"},
    {-12, GenTL::GC_ERR_INVALID_HANDLE, "lorvex-status: device_not_open"},
    {-41, GenTL::GC_ERR_INVALID_ADDRESS, "lorvex-status: invalid_address"},
    {-42, GenTL::GC_ERR_ACCESS_DENIED, "lorvex-status: write_protect"},
    {-43, GenTL::GC_ERR_INVALID_VALUE, "lorvex-status: bad_alignment"},
    {-45, GenTL::GC_ERR_BUSY, "lorvex-status: busy"},
    {-46, GenTL::GC_ERR_TIMEOUT, "lorvex-status: msg_timeout"},
    {-47, GenTL::GC_ERR_ERROR, "lorvex-status: invalid_header"},
    {-48, GenTL::GC_ERR_ERROR, "lorvex-status: wrong_config"},
    {-49, GenTL::GC_ERR_ERROR, "lorvex-status: Unsupported driver installed for device"},
};

} // namespace

std::optional<GenTL::Error> lorvex_status_converter(int value, const std::error_category& category)
{
    if (&category != &get_driver_error_category())
        return std::nullopt;
    for (const auto& row : k_rows) {
        if (row.status == value)
            return GenTL::Error{row.code, row.text};
    }
    return GenTL::Error{GenTL::GC_ERR_ERROR, fmt::format("lorvex-status: {}", category.message(value))};
}

} // namespace gds_producer

#pragma once
// Turns the driver status codes that the service sends ("Usb3Vision Driver
// Error" category) into GenTL errors. Stateless; any thread.
#include <optional>
#include <system_error>

#include "gentl_producer/gentl_error.h"

namespace gds_producer {

// Nothing for any other category; GC_ERR_ERROR with the category's text for a
// status it does not list.
std::optional<GenTL::Error> lorvex_status_converter(int value, const std::error_category& category);

} // namespace gds_producer

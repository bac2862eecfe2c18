#pragma once
// Turns the errors of the service connection ("RPC Error" category) into
// GenTL errors: transport and version faults become GC_ERR_IO, so a consumer
// sees an I/O failure with the connection's own text. Stateless; any thread.
#include <optional>
#include <system_error>

#include "gentl_producer/error_conversion.h"
#include "gentl_producer/gentl_error.h"

namespace ipc_rpc {

// Nothing for any other category; GC_ERR_ERROR with the category's text for a
// value it does not list.
std::optional<GenTL::Error> convert_ipc_error(int value, const std::error_category& category);

// The converter to register with GenTL::Producer::register_error_code_converter.
GenTL::Producer::ErrorCodeConverter make_ipc_error_converter() noexcept;

} // namespace ipc_rpc

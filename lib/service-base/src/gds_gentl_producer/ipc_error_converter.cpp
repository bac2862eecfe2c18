/*
 * Picks the GenTL error by a switch on the connection's error value. Three values get a fixed text
 * that hints at a version mismatch and an expired object gets one of its own, while the rest pass
 * on the category's message. The factory at the end only hands out the address of the conversion
 * function.
 */
#include "gds_gentl_producer/ipc_error_converter.h"

#include "ipc_rpc/rpc_error.h"

namespace ipc_rpc {

std::optional<GenTL::Error> convert_ipc_error(int value, const std::error_category& category)
{
    // A value means something only within its category, and two categories are equal only when
    // they are the same object, so addresses are compared.
    if (&category != &get_rpc_error_category())
        return std::nullopt;
    switch (value) {
    case function_not_found:
        return GenTL::Error{GenTL::GC_ERR_IO, "IPC function to call not found. Most likely a version mismatch."};
    case object_not_found:
        return GenTL::Error{GenTL::GC_ERR_IO, "IPC object to call not found. Most likely a version mismatch."};
    case unregistered_category:
        return GenTL::Error{GenTL::GC_ERR_IO, "IPC error category not found. Most likely a version mismatch."};
    case null_registration:
    case duplicate_function_name:
    case bad_parameter:
    case bad_return_value:
    case bad_packet:
    case unknown_transaction:
    case connection_closed:
        return GenTL::Error{GenTL::GC_ERR_IO, category.message(value)};
    // The one case reported as a bad argument of the call rather than as an I/O or resource
    // failure.
    case block_too_large:
        return GenTL::Error{GenTL::GC_ERR_INVALID_PARAMETER, category.message(value)};
    case object_expired:
        return GenTL::Error{GenTL::GC_ERR_IO, "IPC target object already expired-"};
    case resource_exhausted:
        return GenTL::Error{GenTL::GC_ERR_RESOURCE_EXHAUSTED, category.message(value)};
    default:
        return GenTL::Error{GenTL::GC_ERR_ERROR, category.message(value)};
    }
}

GenTL::Producer::ErrorCodeConverter make_ipc_error_converter() noexcept
{
    return &convert_ipc_error;
}

} // namespace ipc_rpc

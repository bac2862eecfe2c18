#pragma once
// The shapes of a typed call on a remote service object, over the handle's
// typed call (its one decoder): a plain value, an error code followed by a
// value, an error code alone, an error code followed by an object id, and a
// one-way command. A handle without a live connection gives `connection_closed` and
// sends nothing; a reply too short for its result gives `bad_return_value`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>
#include <vector>

#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_types.h"
#include "ipc_rpc/value_codec.h"

namespace gds_ipc_interface::impl {

template <class T, class... Args>
std::expected<T, std::error_code> call_for_value(const ipc_rpc::client_object_handle& handle,
                                                 std::string_view method, const Args&... args)
{
    return handle.call<ipc_rpc::plain_result<T>>(ipc_rpc::rpc_flags::none, method, args...);
}

template <class T, class... Args>
std::expected<T, std::error_code> call_for_expected(const ipc_rpc::client_object_handle& handle,
                                                    std::string_view method, const Args&... args)
{
    return handle.call<std::expected<T, std::error_code>>(ipc_rpc::rpc_flags::none, method, args...);
}

template <class... Args>
std::error_code call_for_error_code(const ipc_rpc::client_object_handle& handle, std::string_view method,
                                    const Args&... args)
{
    return handle.call<std::error_code>(ipc_rpc::rpc_flags::none, method, args...);
}

// Id 0 names the connection's global functions, never an object: an answer
// carrying it is as unusable as a short one.
inline std::expected<ipc_rpc::client_object_handle, std::error_code>
checked_object(std::expected<ipc_rpc::client_object_handle, std::error_code> object)
{
    if (object && object->object_id() == ipc_rpc::k_global_object)
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value));
    return object;
}

template <class... Args>
std::expected<ipc_rpc::client_object_handle, std::error_code>
call_for_object(const ipc_rpc::client_object_handle& handle, std::string_view method, const Args&... args)
{
    return checked_object(handle.call<std::expected<ipc_rpc::client_object_handle, std::error_code>>(
        ipc_rpc::rpc_flags::none, method, args...));
}

// A command the service does not answer: the result tells only whether the
// call went out (`connection_closed` when the connection is gone).
template <class... Args>
std::error_code send_one_way(const ipc_rpc::client_object_handle& handle, std::string_view method,
                             const Args&... args)
{
    const auto connection = handle.lock_connection();
    if (!connection)
        return ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed);
    std::vector<std::byte> parameters;
    if (!ipc_rpc::encode_values(parameters, args...))
        return ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_parameter);
    const auto sent = ipc_rpc::client_object_handle::call_raw(connection, handle.object_id(), method,
                                                              parameters, ipc_rpc::rpc_flags::one_way);
    return sent ? std::error_code{} : sent.error();
}

} // namespace gds_ipc_interface::impl

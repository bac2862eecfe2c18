#pragma once
// The one typed call of a remote service object: remote_call<&I::method>
// takes the wire name from I's method catalogue and the shapes of the
// parameters and of the answer from the member function itself, so both ends
// encode and decode by the same declaration. Results by the method's type:
//   std::error_code                          the error code
//   std::expected<std::shared_ptr<J>, ec>    std::expected<handle, ec>
//   std::expected<T, ec>                     std::expected<T, ec>
//   void                                     sent one-way; the error code
//                                            tells only whether it went out
//   T                                        std::expected<T, ec>
// A handle without a live connection gives `connection_closed` and sends
// nothing; a reply too short for its result gives `bad_return_value`.
// Blocks for the answer (except one-way calls), so never call it on the
// connection's receive thread. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>
#include <type_traits>
#include <vector>

#include "gds_ipc_interface/method_catalogue.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_types.h"
#include "ipc_rpc/value_codec.h"

namespace gds_ipc_interface {

namespace call_detail {

template <class R>
struct client_result {
    using type = std::expected<R, std::error_code>;
    using wire = ipc_rpc::plain_result<R>;
};
template <>
struct client_result<std::error_code> {
    using type = std::error_code;
    using wire = std::error_code;
};
template <class T>
struct client_result<std::expected<T, std::error_code>> {
    using type = std::expected<T, std::error_code>;
    using wire = type;
};
template <class J>
struct client_result<std::expected<std::shared_ptr<J>, std::error_code>> {
    using type = std::expected<ipc_rpc::client_object_handle, std::error_code>;
    using wire = type;
};
template <>
struct client_result<void> {
    using type = std::error_code;
};
// A bare object id answer has no way to report a failure; no method uses it.
template <class J>
struct client_result<std::shared_ptr<J>>;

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

} // namespace call_detail

// The client's result of a call of Member.
template <auto Member>
using remote_result_t = typename call_detail::client_result<typename member_traits<decltype(Member)>::result>::type;

template <auto Member, class... Args>
    requires catalogued<Member> && takes_arguments<Member, Args...>
remote_result_t<Member> remote_call(const ipc_rpc::client_object_handle& handle, const Args&... args)
{
    using R = typename member_traits<decltype(Member)>::result;
    constexpr std::string_view name = wire_name_of<Member>();
    if constexpr (std::is_void_v<R>) {
        return call_detail::send_one_way(handle, name, args...);
    } else {
        using wire = typename call_detail::client_result<R>::wire;
        auto result = handle.call<wire>(ipc_rpc::rpc_flags::none, name, args...);
        if constexpr (std::is_same_v<wire, std::expected<ipc_rpc::client_object_handle, std::error_code>>)
            return call_detail::checked_object(std::move(result));
        else
            return result;
    }
}

} // namespace gds_ipc_interface

#pragma once
// A shared, copyable reference to one object of the service on one RPC
// connection. Calls go to the object's methods by name with typed arguments
// and results; a broken connection turns every call into `connection_closed`; the
// last copy to go tells the service to drop the object. A handle never keeps
// its connection alive. Thread-safe: copies may be used and released from
// any thread except the connection's receive thread, where a call or a last
// release would wait for an answer only that thread can deliver.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_types.h"
#include "ipc_rpc/value_codec.h"
#include "ipc_rpc/value_reader.h"

namespace ipc_rpc {

// Result type of a method whose answer is the bare value, without the error
// code in front ("enum_devices", "get_device_service_info"); the call gives
// std::expected<T, std::error_code>, for the errors of the call itself.
template <class T>
struct plain_result {};

namespace handle_detail {
template <class R>
struct result_decoder;
} // namespace handle_detail

// The result type a typed call with result type R gives.
template <class R>
using call_result_t = typename handle_detail::result_decoder<R>::result_type;

class client_object_handle {
public:
    // Fixed at creation; destroyed with the last copy of the handle.
    struct handle_data {
        handle_data(std::weak_ptr<rpc_connection_client> owner, object_handle id) noexcept;
        handle_data(const handle_data&) = delete;
        handle_data& operator=(const handle_data&) = delete;
        // Sends the close-handle and waits for the answer while the
        // connection exists; nothing once it has gone.
        ~handle_data();

        const std::weak_ptr<rpc_connection_client> connection;
        const object_handle object_id;
    };

    client_object_handle() noexcept = default;
    client_object_handle(const std::shared_ptr<rpc_connection_client>& connection, object_handle object_id);

    // Empty when the handle is empty or the connection object has gone.
    std::shared_ptr<rpc_connection_client> lock_connection() const noexcept;
    // 0 for an empty handle.
    object_handle object_id() const noexcept;
    explicit operator bool() const noexcept { return m_data != nullptr; }
    // Lets go of this copy (the last one closes the remote object).
    void reset() noexcept { m_data.reset(); }

    // One call as it travels: the result bytes, or the call's error. RPC
    // `connection_closed` without a connection.
    static std::expected<std::vector<std::byte>, std::error_code> call_raw(
        std::shared_ptr<rpc_connection_client> connection, object_handle object_id, std::string_view method,
        std::span<const std::byte> parameters, rpc_flags flags);

    // call_raw on the connection's global functions (object id 0).
    static std::expected<std::vector<std::byte>, std::error_code> call_global(
        std::shared_ptr<rpc_connection_client> connection, std::string_view method,
        std::span<const std::byte> parameters, rpc_flags flags);

    // Encodes the arguments in order, calls and decodes the result by R:
    // std::error_code; std::expected<T, std::error_code> (error code, then T
    // when it is 0; T may be another client_object_handle); plain_result<T>.
    // `connection_closed` without a connection (nothing is sent), `bad_return_value` for a result
    // too short for R (always after a one-way call), 20 for arguments that
    // cannot be encoded.
    template <class R, class... Args>
    call_result_t<R> call(rpc_flags flags, std::string_view method, const Args&... args) const;

private:
    std::shared_ptr<const handle_data> m_data;
};

// Decodes the result bytes of a call on `connection` as a typed call with
// result type R does; object ids become handles on that connection.
template <class R>
call_result_t<R> decode_call_result(const std::shared_ptr<rpc_connection_client>& connection,
                                    std::span<const std::byte> result)
{
    return handle_detail::result_decoder<R>::decode(connection, result);
}

// The same typed call as client_object_handle::call, for callers that hold
// the handle generically. The service interfaces call through
// gds_ipc_interface::remote_call, which picks R from the method itself.
template <class R, class... Args>
call_result_t<R> call_remote(const client_object_handle& handle, rpc_flags flags, std::string_view method,
                             const Args&... args)
{
    return handle.call<R>(flags, method, args...);
}

namespace handle_detail {

inline std::error_code short_result() noexcept
{
    return make_error_code(rpc_error::bad_return_value);
}

template <>
struct result_decoder<std::error_code> {
    using result_type = std::error_code;

    static result_type failed(std::error_code ec) { return ec; }

    static result_type decode(const std::shared_ptr<rpc_connection_client>&, std::span<const std::byte> bytes)
    {
        value_reader in(bytes);
        std::error_code ec;
        if (!decode_value(in, ec))
            return short_result();
        return ec;
    }
};

template <class T>
struct result_decoder<std::expected<T, std::error_code>> {
    using result_type = std::expected<T, std::error_code>;

    static result_type failed(std::error_code ec) { return std::unexpected(ec); }

    static result_type decode(const std::shared_ptr<rpc_connection_client>&, std::span<const std::byte> bytes)
    {
        auto decoded = decode_result<result_type>(bytes);
        if (!decoded)
            return std::unexpected(decoded.error());
        return std::move(*decoded);
    }
};

template <>
struct result_decoder<std::expected<client_object_handle, std::error_code>> {
    using result_type = std::expected<client_object_handle, std::error_code>;

    static result_type failed(std::error_code ec) { return std::unexpected(ec); }

    static result_type decode(const std::shared_ptr<rpc_connection_client>& connection,
                              std::span<const std::byte> bytes)
    {
        value_reader in(bytes);
        std::error_code ec;
        if (!decode_value(in, ec))
            return std::unexpected(short_result());
        if (ec)
            return std::unexpected(ec);
        std::uint64_t object_id = 0;
        if (!in.get_int(object_id) || !connection)
            return std::unexpected(short_result());
        return client_object_handle(connection, object_id);
    }
};

template <class T>
struct result_decoder<plain_result<T>> {
    using result_type = std::expected<T, std::error_code>;

    static result_type failed(std::error_code ec) { return std::unexpected(ec); }

    static result_type decode(const std::shared_ptr<rpc_connection_client>&, std::span<const std::byte> bytes)
    {
        return decode_result<T>(bytes);
    }
};

} // namespace handle_detail

template <class R, class... Args>
call_result_t<R> client_object_handle::call(rpc_flags flags, std::string_view method, const Args&... args) const
{
    using decoder = handle_detail::result_decoder<R>;
    const auto connection = lock_connection();
    if (!connection)
        return decoder::failed(make_error_code(rpc_error::connection_closed));
    std::vector<std::byte> parameters;
    if (!encode_values(parameters, args...))
        return decoder::failed(make_error_code(rpc_error::bad_parameter));
    const auto result = call_raw(connection, m_data->object_id, method, parameters, flags);
    if (!result)
        return decoder::failed(result.error());
    return decoder::decode(connection, *result);
}

} // namespace ipc_rpc

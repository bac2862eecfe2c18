#include "ipc_rpc/client/client_object_handle.h"

#include <utility>

namespace ipc_rpc {

client_object_handle::handle_data::handle_data(std::weak_ptr<rpc_connection_client> owner, object_handle id) noexcept
    : connection(std::move(owner)), object_id(id)
{
}

client_object_handle::handle_data::~handle_data()
{
    const auto owner = connection.lock();
    if (!owner)
        return;   // the connection has gone, and the service's object with it
    try {
        // The answer is of no use: the object is gone for this client either way.
        (void)owner->close_handle(object_id, rpc_flags::none);
    } catch (...) {
        // Nothing may leave a destructor; the service drops the object at
        // the latest when the connection ends.
    }
}

client_object_handle::client_object_handle(const std::shared_ptr<rpc_connection_client>& connection,
                                           object_handle object_id)
    : m_data(std::make_shared<const handle_data>(connection, object_id))
{
}

std::shared_ptr<rpc_connection_client> client_object_handle::lock_connection() const noexcept
{
    return m_data ? m_data->connection.lock() : nullptr;
}

object_handle client_object_handle::object_id() const noexcept
{
    return m_data ? m_data->object_id : object_handle{0};
}

std::expected<std::vector<std::byte>, std::error_code> client_object_handle::call_raw(
    std::shared_ptr<rpc_connection_client> connection, object_handle object_id, std::string_view method,
    std::span<const std::byte> parameters, rpc_flags flags)
{
    if (!connection)
        return std::unexpected(make_error_code(rpc_error::connection_closed));
    std::vector<std::byte> result;
    if (const auto ec = connection->call(object_id, method, parameters, flags, result); ec)
        return std::unexpected(ec);
    return result;
}

std::expected<std::vector<std::byte>, std::error_code> client_object_handle::call_global(
    std::shared_ptr<rpc_connection_client> connection, std::string_view method,
    std::span<const std::byte> parameters, rpc_flags flags)
{
    return call_raw(std::move(connection), k_global_object, method, parameters, flags);
}

} // namespace ipc_rpc

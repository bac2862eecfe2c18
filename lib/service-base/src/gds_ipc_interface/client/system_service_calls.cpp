/*
 * Gives a client typed calls on a remote system object, starting from just a connection.
 * create_service_instance comes first: it has the server make the object and wraps the returned id
 * in the handle that the other functions take. Those go through remote_call, where the member
 * pointer picks the catalogue entry, and with it the wire name and the parameter and result types.
 * Failures come back in the expected.
 */
#include "gds_ipc_interface/client/system_service_calls.h"

#include "gds_ipc_interface/client/remote_call.h"
#include "gds_ipc_interface/service_catalogue.h"
#include "gds_ipc_interface/system_service.h"

namespace gds_ipc_interface::system_calls {

std::expected<handle, std::error_code>
create_service_instance(const std::shared_ptr<ipc_rpc::rpc_connection_client>& connection)
{
    if (!connection)
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::connection_closed));
    // No object exists yet to address, so this goes to the global functions, with an empty
    // parameter block.
    const auto reply =
        handle::call_global(connection, k_create_service_instance, {}, ipc_rpc::rpc_flags::none);
    if (!reply)
        return std::unexpected(reply.error());
    // The whole answer is the object id, without an error-code prefix.
    const auto object_id =
        ipc_rpc::decode_call_result<ipc_rpc::plain_result<std::uint64_t>>(connection, *reply);
    if (!object_id)
        return std::unexpected(object_id.error());
    // Id 0 names the global functions, never an object.
    if (*object_id == ipc_rpc::k_global_object)
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value));
    return handle(connection, *object_id);
}

std::expected<std::vector<interface_info>, std::error_code> enum_interfaces(const handle& system)
{
    return remote_call<&system_service::enum_interfaces>(system);
}

// The key is the id of an entry from enum_interfaces. An opened object travels as its 64-bit id,
// so the caller gets a handle instead of an object.
std::expected<handle, std::error_code> open_interface(const handle& system, std::string_view interface_id)
{
    return remote_call<&system_service::open_interface>(system, interface_id);
}

std::expected<std::uint64_t, std::error_code> get_interface_list_notification_id(const handle& system)
{
    return remote_call<&system_service::get_interface_list_notification_id>(system);
}

std::expected<std::int64_t, std::error_code> property_store_read_int64(const handle& system,
                                                                       std::string_view key)
{
    // The catalogue accepts a string_view key whether the service method takes owning or viewing
    // text, as both have the same wire form.
    return remote_call<&system_service::property_store_read_int64>(system, key);
}

std::expected<std::string, std::error_code> property_store_read_string(const handle& system,
                                                                       std::string_view key)
{
    return remote_call<&system_service::property_store_read_string>(system, key);
}

std::expected<double, std::error_code> property_store_read_double(const handle& system, std::string_view key)
{
    return remote_call<&system_service::property_store_read_double>(system, key);
}

std::expected<bool, std::error_code> property_store_has_entry(const handle& system, std::string_view key)
{
    return remote_call<&system_service::property_store_has_entry>(system, key);
}

} // namespace gds_ipc_interface::system_calls

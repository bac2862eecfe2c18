#pragma once
// Registers a service's RPC entry points: the global function
// "create_service_instance", which makes one System object per call for the
// calling client, and the method tables of the four service interfaces.
// Start-up only, before the server starts.
#include <cstdint>
#include <memory>

#include "gds_ipc_interface/service/create_service_instance.h"
#include "gds_ipc_interface/service/service_method_tables.h"
#include "gds_service/notification_id_container.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_function_registrar.h"

namespace gds_service {

// System: constructible from a notification_id_container.
template <class System>
std::error_code register_system_impl(ipc_rpc::impl::object_function_table_root& root)
{
    ipc_rpc::rpc_function_registrar registrar(root);
    const auto ec = gds_ipc_interface::register_create_service_instance(
        registrar, [](const std::weak_ptr<ipc_rpc::rpc_connection_client>& connection, std::uint64_t id) {
            return std::make_shared<System>(notification_id_container(connection, id));
        });
    gds_ipc_interface::register_system_service_methods(registrar);
    gds_ipc_interface::register_interface_service_methods(registrar);
    gds_ipc_interface::register_device_service_methods(registrar);
    gds_ipc_interface::register_stream_channel_service_methods(registrar);
    return ec;
}

} // namespace gds_service

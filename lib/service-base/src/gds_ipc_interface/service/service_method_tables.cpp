#include "gds_ipc_interface/service/service_method_tables.h"

#include "gds_ipc_interface/service/method_invoker.h"
#include "gds_ipc_interface/service_catalogue.h"

namespace gds_ipc_interface {

// A failed add only means the name is already there (a second registration
// of the same table); the first entry stays and serves the calls.

void register_system_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    register_catalogue<system_service>(registrar);
}

void register_interface_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    register_catalogue<interface_service>(registrar);
}

void register_device_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    register_catalogue<device_service>(registrar);
}

void register_stream_channel_service_methods(ipc_rpc::rpc_function_registrar& registrar)
{
    register_catalogue<stream_channel_service>(registrar);
}

} // namespace gds_ipc_interface

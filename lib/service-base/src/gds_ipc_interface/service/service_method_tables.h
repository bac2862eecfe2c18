#pragma once
// Fills the function table with the methods of the four service interfaces,
// each in the order of its interface's operations, under its wire names.
// Called once at start-up, before the server starts; the framework registers
// "create_service_instance" first, then these four in the order below. A
// method already present keeps its first registration.
#include "ipc_rpc/rpc_function_registrar.h"

namespace gds_ipc_interface {

void register_system_service_methods(ipc_rpc::rpc_function_registrar& registrar);         // 10 methods
void register_interface_service_methods(ipc_rpc::rpc_function_registrar& registrar);      // 13 methods
void register_device_service_methods(ipc_rpc::rpc_function_registrar& registrar);         // 17 methods
void register_stream_channel_service_methods(ipc_rpc::rpc_function_registrar& registrar); // 4 methods

} // namespace gds_ipc_interface

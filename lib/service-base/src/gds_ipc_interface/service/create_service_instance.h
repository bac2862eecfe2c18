#pragma once
// The global function "create_service_instance": every client calls it first
// (object id 0, no parameters) and gets the object id of its own system
// object as the whole 8-byte answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "gds_ipc_interface/system_service.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_function_registrar.h"
#include "ipc_rpc/rpc_invoker.h"

namespace gds_ipc_interface {

// Makes the system object of a client from its connection and a notification
// id allocated on it. The factory takes the id over: the object it returns
// releases the id when destroyed, and when it returns no object (or throws)
// the id must already have been given back. Runs on executor threads,
// several calls at a time.
using system_service_factory = std::function<std::shared_ptr<system_service>(
    const std::weak_ptr<ipc_rpc::rpc_connection_client>& connection, std::uint64_t notification_id)>;

// The invoker: rpc_error::resource_exhausted with an empty answer when the
// connection has no free notification id; a system object that cannot be
// registered gives the registration's status (rpc_error::null_registration
// for none at all).
ipc_rpc::rpc_invoker make_create_service_instance(system_service_factory factory);

// Adds the invoker as the global function "create_service_instance". RPC
// `null_registration` for an empty factory, `duplicate_function_name` when the name is already registered.
std::error_code register_create_service_instance(ipc_rpc::rpc_function_registrar& registrar,
                                                 system_service_factory factory);

} // namespace gds_ipc_interface

/*
 * Serves the call that gives a client its own system object. Each call allocates a notification id
 * on the calling connection, lets the factory build the object around it and answers with the
 * registered object's id.
 */
#include "gds_ipc_interface/service/create_service_instance.h"

#include <utility>

#include "gds_ipc_interface/service/method_invoker.h"
#include "ipc_rpc/rpc_call_context.h"

namespace gds_ipc_interface {
namespace {

ipc_rpc::status create_service_instance(const system_service_factory& factory,
                                        ipc_rpc::rpc_call_context& context)
{
    if (context.connection == nullptr)
        return ipc_rpc::status{ipc_rpc::rpc_error::connection_closed};
    const auto notification_id = context.connection->allocate_notification_id();
    if (!notification_id)
        return ipc_rpc::status{ipc_rpc::rpc_error::resource_exhausted};
    // The id now belongs to the factory or its object, so no later failure here releases it.
    auto object = factory(*context.connection_owner, *notification_id);
    // Writes the bare 8-byte id; a null object throws null_registration instead.
    impl::append_result(context, std::move(object));
    return {};
}

} // namespace

ipc_rpc::rpc_invoker make_create_service_instance(system_service_factory factory)
{
    // Wrapping an empty factory would yield a non-empty invoker that registers and then throws
    // when called.
    if (!factory)
        return {};
    return [factory = std::move(factory)](ipc_rpc::rpc_call_context& context) {
        return create_service_instance(factory, context);
    };
}

std::error_code register_create_service_instance(ipc_rpc::rpc_function_registrar& registrar,
                                                 system_service_factory factory)
{
    // An empty invoker is refused by the registrar with `null_registration`.
    return registrar.add_global_function(k_create_service_instance,
                                         make_create_service_instance(std::move(factory)));
}

} // namespace gds_ipc_interface

/*
 * Creates the system object and its interface objects, each in two steps: construct, then connect
 * or initialise. The caller receives an object only when the second step succeeds; otherwise it
 * gets that step's error and the half-built object is destroyed.
 */
#include "v4l2drv_gentl_producer/system_instance.h"

#include "v4l2drv_gentl_producer/interface_instance.h"

namespace v4l2drv::gentl {

std::expected<std::shared_ptr<GenTL::Producer::ISystem>, GenTL::Error>
system_instance::create(const GenTL::Producer::TransportLayerInfo& info, const gds_helper::property_store_ro& settings,
                        const ipc_rpc::service_id& id)
{
    auto system = std::make_shared<system_instance>(info, settings);
    if (auto result = system->connect_to_service(id); !result.ok())
        return std::unexpected(std::move(result));
    return system;
}

std::expected<std::shared_ptr<GenTL::Producer::IInterface>, GenTL::Error>
system_instance::create_interface(const GenTL::Producer::InterfaceInfo& info, ipc_rpc::client_object_handle handle)
{
    // The interface gets the system's registry and settings; the service handle moves into it and
    // goes with it if init() fails.
    auto interface = std::make_shared<interface_instance>(*this, info, std::move(handle), registry(),
                                                          producer_settings());
    if (auto result = interface->init(); !result.ok())
        return std::unexpected(std::move(result));
    return interface;
}

} // namespace v4l2drv::gentl

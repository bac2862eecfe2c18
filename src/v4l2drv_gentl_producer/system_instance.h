#pragma once
// The V4L2 producer's system object: the service-backed system whose
// interfaces are V4L2 interface objects.
#include <expected>
#include <memory>

#include "gds_gentl_producer/producer_system_base.h"
#include "ipc_rpc/service_id.h"

namespace v4l2drv::gentl {

class system_instance final : public gds_producer::producer_system_base {
public:
    using producer_system_base::producer_system_base;

    // A new system connected to the service at `id`, or the connection's error.
    static std::expected<std::shared_ptr<GenTL::Producer::ISystem>, GenTL::Error>
    create(const GenTL::Producer::TransportLayerInfo& info, const gds_helper::property_store_ro& settings,
           const ipc_rpc::service_id& id);

    std::expected<std::shared_ptr<GenTL::Producer::IInterface>, GenTL::Error>
    create_interface(const GenTL::Producer::InterfaceInfo& info, ipc_rpc::client_object_handle handle) override;
};

} // namespace v4l2drv::gentl

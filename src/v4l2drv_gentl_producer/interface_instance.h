#pragma once
// The V4L2 producer's interface object: the service-backed interface with
// the per-device reachability feature DeviceReachableStatus, read from the
// service on every access.
#include <cstdint>

#include "gds_gentl_producer/producer_interface_base.h"

namespace v4l2drv::gentl {

class interface_instance final : public gds_producer::producer_interface_base {
public:
    // The event that invalidates the reachability register.
    static constexpr std::uint64_t k_reachability_event = 0x42ef8aeff8659bb0;

    using producer_interface_base::producer_interface_base;

    std::expected<std::shared_ptr<GenTL::Producer::IDevice>, GenTL::Error>
    create_device(const GenTL::Producer::DeviceInfo& info, GenTL::DEVICE_ACCESS_FLAGS flags,
                  ipc_rpc::client_object_handle device) override;
    void build_register_map_(GenTL::Producer::Util::GenApiInterfaceBuilder& builder) override;

    // The selected device's reachability: 0 discovered, 1 unreachable, 2 reachable.
    GenTL::Error execute_FetchReachableValue(std::uint32_t& value);
};

} // namespace v4l2drv::gentl

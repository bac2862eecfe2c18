#pragma once
// The service's interface and device records as the GenTL object model
// describes interfaces and devices. Pure functions; any thread.
#include "gds_ipc_interface/device_info.h"
#include "gds_ipc_interface/interface_info.h"
#include "gentl_producer/DeviceInfo.h"
#include "gentl_producer/InterfaceInfo.h"
#include "gentl_producer/gentl_types.h"

namespace gds_producer {

// The identity and the default network fields; the service's address list
// is not shown, so gateways and subnets stay empty.
GenTL::Producer::InterfaceInfo to_interface_info(const gds_ipc_interface::interface_info& record);

// Device state 0 unknown, 1 no access; otherwise by the access state held
// on the device: none, read or write READWRITE, exclusive write BUSY, any
// other value unknown.
GenTL::DEVICE_ACCESS_STATUS to_access_status(std::uint32_t status, std::uint32_t access_mode) noexcept;

// TL version 1.5; an empty user-defined name counts as none, as the device
// object reports it.
GenTL::Producer::DeviceInfo to_device_info(const gds_ipc_interface::device_info& record);

} // namespace gds_producer

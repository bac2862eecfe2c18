#pragma once
// The V4L2 producer's remote device port: the service-backed port, whose
// handle leaves the handle map when the port goes.
#include "gds_gentl_producer/producer_device_remote_port_base.h"

namespace v4l2drv::gentl {

class device_remote_port final : public gds_producer::producer_device_remote_port_base {
public:
    using producer_device_remote_port_base::producer_device_remote_port_base;
    ~device_remote_port() override;
};

} // namespace v4l2drv::gentl

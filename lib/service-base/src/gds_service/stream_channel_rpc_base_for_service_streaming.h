#pragma once
// Base of a client's stream channel object. The frame hand-over depends
// wholly on the device, so every operation stays with the derived class.
#include "gds_ipc_interface/stream_channel_service.h"

namespace gds_service {

class stream_channel_rpc_base_for_service_streaming : public gds_ipc_interface::stream_channel_service {
protected:
    stream_channel_rpc_base_for_service_streaming() = default;
};

} // namespace gds_service

#include "gds_ipc_interface/stream_channel_service.h"

namespace gds_ipc_interface {

// Out of line so that the class's vtable and type information live here once.
stream_channel_service::~stream_channel_service() = default;

} // namespace gds_ipc_interface

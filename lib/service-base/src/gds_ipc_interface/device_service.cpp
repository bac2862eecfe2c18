#include "gds_ipc_interface/device_service.h"

namespace gds_ipc_interface {

// Out of line so that the class's vtable and type information live here once.
device_service::~device_service() = default;

} // namespace gds_ipc_interface

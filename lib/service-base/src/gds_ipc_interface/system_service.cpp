#include "gds_ipc_interface/system_service.h"

namespace gds_ipc_interface {

// Out of line so that the class's vtable and type information live here once.
system_service::~system_service() = default;

} // namespace gds_ipc_interface

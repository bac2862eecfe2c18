#include "gds_ipc_interface/interface_service.h"

namespace gds_ipc_interface {

// Out of line so that the class's vtable and type information live here once.
interface_service::~interface_service() = default;

} // namespace gds_ipc_interface

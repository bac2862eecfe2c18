/*
 * Registers the GenICam error category under its fixed id in the process-wide registry.
 */
#include "ipc_rpc/genicam_category_registration.h"

#include "genicam_parser/genicam_error.h"
#include "ipc_rpc/error_category_registry.h"

namespace ipc_rpc {

void register_genicam_error_category() noexcept
{
    register_error_category(GenICam::get_error_category(), k_genicam_category_id);
}

} // namespace ipc_rpc

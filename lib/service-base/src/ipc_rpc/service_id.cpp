/*
 * Turns a name and version into a socket path: "cam" and "1.2" give
 * "/tmp/cam_service_1.2_rel.socket". The name is also kept unchanged.
 */
#include "ipc_rpc/service_id.h"

#include <fmt/format.h>

namespace ipc_rpc {

service_id::service_id(std::string_view name, std::string_view version)
    : socket_path(fmt::format("/tmp/{}_service_{}_{}.socket", name, version, "rel")), service_name(name)
{
}

service_id make_service_id(const gds_shared::service_instance_description& description)
{
    return service_id(description.service_name, description.version_text);
}

} // namespace ipc_rpc

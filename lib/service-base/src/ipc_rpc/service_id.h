#pragma once
// Where the service listens. Service and producer derive the socket path from
// the same description entries, so they meet without configuration; the
// version is part of the path, so a producer finds only its own version.
// Plain value type.
#include <string>
#include <string_view>

#include "gds_shared/service_instance_description.h"

namespace ipc_rpc {

struct service_id {
    // "/tmp/{name}_service_{version}_rel.socket"
    service_id(std::string_view name, std::string_view version);

    std::string socket_path;
    std::string service_name;
};

service_id make_service_id(const gds_shared::service_instance_description& description);

} // namespace ipc_rpc

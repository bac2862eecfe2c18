#pragma once
// A client's system object of the V4L2 service. Until the device binding
// lands the service serves a system without interfaces: the list is empty
// and no interface id opens. Called from the RPC executor threads.
#include "gds_service/notification_id_container.h"
#include "gds_service/system_rpc_base.h"

namespace v4l2drv_service {

class system_impl final : public gds_service::system_rpc_base {
public:
    explicit system_impl(gds_service::notification_id_container interface_list_changed);

    std::vector<gds_ipc_interface::interface_info> enum_interfaces() override;
    std::expected<std::shared_ptr<gds_ipc_interface::interface_service>, std::error_code>
    open_interface(std::string id) override;
};

} // namespace v4l2drv_service

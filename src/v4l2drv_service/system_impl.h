#pragma once
// A client's system object of the V4L2 service: lists the adapters that
// discovery found as the client's interfaces and opens interface objects
// on them. The interface list never changes once discovery has added its
// adapter, so the interface-list notification id is handed out but never
// raised. Called from the RPC executor threads; no state of its own.
#include <expected>
#include <memory>
#include <system_error>

#include "gds_service/notification_id_container.h"
#include "gds_service/system_rpc_base.h"
#include "v4l2_device/adapter.h"

namespace v4l2drv_service {

class system_impl final : public gds_service::system_rpc_base {
public:
    explicit system_impl(gds_service::notification_id_container interface_list_changed);

    std::vector<gds_ipc_interface::interface_info> enum_interfaces() override;
    // Generic 22 for an id that names no adapter (compared byte for byte).
    std::expected<std::shared_ptr<gds_ipc_interface::interface_service>, std::error_code>
    open_interface(std::string id) override;

private:
    // rpc_error::resource_exhausted when the connection has gone or has no free notification id
    // left; nothing is made then.
    std::expected<std::shared_ptr<gds_ipc_interface::interface_service>, std::error_code>
    make_interface_impl(std::shared_ptr<v4l2drv::adapter> adapter);
};

} // namespace v4l2drv_service

#pragma once
// The V4L2 service's instance: the service description, its four category
// loggers, and the hooks that start and stop the device side and register
// the service's RPC objects. One static object, built before main.
// Main thread only (see gds_service::service_instance_base).
#include "gds_service/service_instance_base.h"

namespace v4l2drv_service {

class v4l2_service_instance_impl final : public gds_service::service_instance_base {
public:
    v4l2_service_instance_impl();

protected:
    // Device discovery starts here, before the server accepts clients.
    std::error_code on_start() override;
    // Device discovery stops here, after the server and its clients are gone.
    void on_stop() override;
    std::error_code register_services(ipc_rpc::impl::object_function_table_root& root) override;
};

} // namespace v4l2drv_service

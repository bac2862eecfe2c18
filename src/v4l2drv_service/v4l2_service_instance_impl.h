#pragma once
// The V4L2 service's instance: the service description, its four category
// loggers, and the hooks that start and stop the device side and register
// the service's RPC objects. The shipped program has one static object,
// built before main over the real platform; a test build passes stand-ins.
// Main thread only (see gds_service::service_instance_base); RPC threads
// only read the discovery pointer, which is fixed while the server runs.
#include <memory>

#include "gds_service/service_instance_base.h"
#include "v4l2_device/adapter_enumerator.h"
#include "v4l2_device/impl/v4l2_device.h"
#include "v4l2drv_service/usbfs_memory.h"

namespace v4l2drv_service {

class v4l2_service_instance_impl final : public gds_service::service_instance_base {
public:
    // The platform's tables must outlive the instance.
    explicit v4l2_service_instance_impl(v4l2drv::impl::v4l2_device_platform platform = {},
                                        usbfs_platform usbfs = {});
    ~v4l2_service_instance_impl() override;

    // The discovery of the started service; null before start and after stop.
    v4l2drv::adapter_enumerator* get_adapter_discovery() const noexcept { return m_adapter_discovery.get(); }

protected:
    // Device discovery starts here, and its first scan is waited for (10 s
    // at most), before the server accepts clients: the first client finds
    // the cameras present at the start.
    std::error_code on_start() override;
    // Device discovery stops here, after the server and its clients are gone.
    void on_stop() override;
    std::error_code register_services(ipc_rpc::impl::object_function_table_root& root) override;

private:
    const v4l2drv::impl::v4l2_device_platform m_platform;
    const usbfs_platform m_usbfs;
    std::unique_ptr<v4l2drv::adapter_enumerator> m_adapter_discovery;
};

// The discovery of the process's V4L2 service instance; null when there is
// no instance or it is not started.
v4l2drv::adapter_enumerator* get_adapter_discovery() noexcept;

} // namespace v4l2drv_service

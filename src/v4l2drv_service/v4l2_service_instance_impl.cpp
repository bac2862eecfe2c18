/*
 * Starts and stops the device side around the server's run. on_start sets the USB memory limit and
 * then creates and starts discovery; on_stop undoes the latter. The RPC objects reach the
 * enumerator through the free get_adapter_discovery, which goes by way of the process's service
 * instance.
 */
#include "v4l2drv_service/v4l2_service_instance_impl.h"

#include <array>
#include <utility>

#include "gds_helper/driver_error_category.h"
#include "gds_service/register_system_impl.h"
#include "ipc_rpc/error_category_registry.h"
#include "v4l2drv_service/system_impl.h"

namespace v4l2drv_service {
namespace {

constexpr std::array<gds_shared::service_logger_entry, 4> k_logger_table{{
    {"", "log_level", 0, 5},
    {"IPC", "log_level_IPC", 10, 6},
    {"Stream", "log_level_StreamPacketTracing", 12, 6},
    {"V4L2", "log_level_DeviceCommunicationTracing", 13, 6},
}};

} // namespace

v4l2_service_instance_impl::v4l2_service_instance_impl(v4l2drv::impl::v4l2_device_platform platform,
                                                       usbfs_platform usbfs)
    : service_instance_base(gds_shared::k_v4l2_description, k_logger_table.data(), k_logger_table.size()),
      m_platform(std::move(platform)),
      m_usbfs(std::move(usbfs))
{
    // Done at construction, so the driver category has its id before on_start or register_services
    // can run.
    ipc_rpc::register_error_category(get_driver_error_category(), k_driver_error_category_id);
}

v4l2_service_instance_impl::~v4l2_service_instance_impl()
{
    // Covers an instance destroyed without a stop; after a normal stop the pointer is null and the
    // call returns at once.
    on_stop();
}

std::error_code v4l2_service_instance_impl::on_start()
{
    (void)init_usbfs_memory_mb(m_usbfs);
    // The memory limit comes first because discovery may open devices. Its result is dropped, so a
    // refused limit does not keep the service from starting.
    m_adapter_discovery = std::make_unique<v4l2drv::adapter_enumerator>(m_platform);
    m_adapter_discovery->start();
    return {};
}

void v4l2_service_instance_impl::on_stop()
{
    if (!m_adapter_discovery)
        return;
    m_adapter_discovery->stop();
    m_adapter_discovery.reset();
}

v4l2drv::adapter_enumerator* get_adapter_discovery() noexcept
{
    // The cast gives null both when there is no instance and when the instance is of another type.
    const auto* instance = dynamic_cast<const v4l2_service_instance_impl*>(gds_service::get_service_instance());
    return instance ? instance->get_adapter_discovery() : nullptr;
}

std::error_code v4l2_service_instance_impl::register_services(ipc_rpc::impl::object_function_table_root& root)
{
    return gds_service::register_system_impl<system_impl>(root);
}

} // namespace v4l2drv_service

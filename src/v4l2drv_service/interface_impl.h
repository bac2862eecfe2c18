#pragma once
// A client's interface object over one V4L2 adapter: lists the adapter's
// devices, opens device objects on them, answers reachability queries and
// device functions, raises the client's device-list notification after
// every discovery scan that changed the list, and offers the adapter's
// DiscoverEnable flag in its TLInterface document.
// Called from the RPC executor threads; the device-list callback runs on
// the discovery thread. No state of its own changes after construction.
// Created with std::make_shared only.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "gds_service/interface_rpc_base.h"
#include "gds_service/notification_id_container.h"
#include "v4l2_device/adapter.h"

namespace v4l2drv_service {

class interface_impl final : public gds_service::interface_rpc_base,
                             public std::enable_shared_from_this<interface_impl> {
public:
    // Subscribes to the adapter's device list, then builds the document.
    interface_impl(gds_service::notification_id_container device_list_changed,
                   gds_service::notification_id_container event_messages,
                   std::shared_ptr<v4l2drv::adapter> adapter);
    ~interface_impl() override;
    interface_impl(const interface_impl&) = delete;
    interface_impl& operator=(const interface_impl&) = delete;

    std::vector<gds_ipc_interface::device_info> enum_devices() override;
    // Generic 22 for an id that names no listed device; otherwise the
    // errors of making and opening the device object.
    std::expected<std::shared_ptr<gds_ipc_interface::device_service>, std::error_code>
    open_device(std::string id, std::uint32_t open_mode) override;
    std::expected<gds_ipc_interface::device_dyn_info, std::error_code>
    get_device_dyn_info(std::string_view id) override;
    std::error_code execute_device_function(std::string_view device_id,
                                            std::string_view function_name) override;

    // The client's connection; null once it has gone.
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection() const
    {
        return device_list_changed().connection();
    }

    // "InterfaceSettingsCategory" with "DiscoverEnable" over the adapter's flag.
    void add_interface_features(genicam_gen::document_registry_generator& generator) override;

private:
    const std::shared_ptr<v4l2drv::adapter> m_adapter;
};

} // namespace v4l2drv_service

/*
 * Answers interface requests from the adapters that discovery holds at the moment of the call.
 * enum_interfaces and open_interface each fetch the list anew, so an id listed earlier is looked
 * up again when it is opened. A match goes on to make_interface_impl, which obtains two
 * notification ids on the client's connection before it builds the interface object.
 */
#include "v4l2drv_service/system_impl.h"

#include <utility>

#include "ipc_rpc/rpc_error.h"
#include "v4l2drv_service/interface_impl.h"
#include "v4l2drv_service/v4l2_service_instance_impl.h"

namespace v4l2drv_service {
namespace {

// With no running discovery the list is empty, so a client sees no interfaces and every open ends
// in invalid_argument.
std::vector<std::shared_ptr<v4l2drv::adapter>> current_adapters()
{
    const auto* discovery = get_adapter_discovery();
    return discovery ? discovery->get_adapters() : std::vector<std::shared_ptr<v4l2drv::adapter>>{};
}

std::error_code no_notification_id()
{
    return ipc_rpc::make_error_code(ipc_rpc::rpc_error::resource_exhausted);
}

} // namespace

system_impl::system_impl(gds_service::notification_id_container interface_list_changed)
    : system_rpc_base(std::move(interface_list_changed))
{
    init_service_genicam_document();
}

std::vector<gds_ipc_interface::interface_info> system_impl::enum_interfaces()
{
    std::vector<gds_ipc_interface::interface_info> list;
    for (const auto& adapter : current_adapters()) {
        gds_ipc_interface::interface_info info;
        info.id = adapter->name();
        info.display_name = adapter->display_name();
        info.tl_type = "UVC";
        list.push_back(std::move(info));
    }
    return list;
}

std::expected<std::shared_ptr<gds_ipc_interface::interface_service>, std::error_code>
system_impl::open_interface(std::string id)
{
    // The loop runs over a vector made for this call, so moving the matching shared_ptr out of it
    // takes nothing away from discovery.
    for (auto& adapter : current_adapters())
        if (adapter->name() == id)
            return make_interface_impl(std::move(adapter));
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

std::expected<std::shared_ptr<gds_ipc_interface::interface_service>, std::error_code>
system_impl::make_interface_impl(std::shared_ptr<v4l2drv::adapter> adapter)
{
    // Held to the end of the function, so both ids come from the same connection even if the
    // client leaves in between.
    const auto connection = interface_list_changed().connection();
    if (!connection)
        return std::unexpected(no_notification_id());
    // Each container hands its id back when it goes, so a failure of the
    // second allocation releases the first.
    const auto first_id = connection->allocate_notification_id();
    if (!first_id)
        return std::unexpected(no_notification_id());
    gds_service::notification_id_container device_list_changed(connection, *first_id);
    const auto second_id = connection->allocate_notification_id();
    if (!second_id)
        return std::unexpected(no_notification_id());
    gds_service::notification_id_container event_messages(connection, *second_id);
    return std::make_shared<interface_impl>(std::move(device_list_changed), std::move(event_messages),
                                            std::move(adapter));
}

} // namespace v4l2drv_service

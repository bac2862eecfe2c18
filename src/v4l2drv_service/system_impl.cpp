#include "v4l2drv_service/system_impl.h"

#include <utility>

namespace v4l2drv_service {

system_impl::system_impl(gds_service::notification_id_container interface_list_changed)
    : system_rpc_base(std::move(interface_list_changed))
{
    init_service_genicam_document();
}

std::vector<gds_ipc_interface::interface_info> system_impl::enum_interfaces()
{
    return {};
}

std::expected<std::shared_ptr<gds_ipc_interface::interface_service>, std::error_code>
system_impl::open_interface(std::string)
{
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

} // namespace v4l2drv_service

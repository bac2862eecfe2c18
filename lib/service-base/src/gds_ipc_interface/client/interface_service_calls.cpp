/*
 * Forwards calls on a remote interface object through remote_call, which finds the wire name and
 * decodes the answer by the member pointer it is given. Arguments go out in the order of the
 * service's own declaration and results come back unchanged, so a caller sees the service's error
 * codes and the transport's through the same channel. No state is kept between calls.
 */
#include "gds_ipc_interface/client/interface_service_calls.h"

#include "gds_ipc_interface/client/remote_call.h"
#include "gds_ipc_interface/service_catalogue.h"

namespace gds_ipc_interface::interface_calls {

std::expected<std::vector<device_info>, std::error_code> enum_devices(const handle& interface)
{
    return remote_call<&interface_service::enum_devices>(interface);
}

// The returned handle has the same type as the interface's, so the compiler does not notice one
// passed for the other. An answer with object id 0 becomes bad_return_value in remote_call.
std::expected<handle, std::error_code> open_device(const handle& interface, std::string_view device_id,
                                                   std::uint32_t open_mode)
{
    return remote_call<&interface_service::open_device>(interface, device_id, open_mode);
}

// The address, the mask and the gateway are all plain 32-bit values matched by position: a swapped
// pair compiles and goes out under the wrong meaning.
std::error_code send_force_ip(const handle& interface, std::uint64_t mac_address, std::uint32_t ip_address,
                              std::uint32_t subnet_mask, std::uint32_t gateway)
{
    return remote_call<&interface_service::send_force_ip>(interface, mac_address, ip_address, subnet_mask,
                                     gateway);
}

std::error_code send_action_cmd(const handle& interface, std::uint32_t device_key, std::uint32_t group_key,
                                std::uint32_t group_mask, bool scheduled, std::int64_t action_time,
                                std::uint32_t destination, std::uint32_t flags)
{
    return remote_call<&interface_service::send_action_cmd>(interface, device_key, group_key, group_mask,
                                     scheduled, action_time, destination, flags);
}

std::expected<device_dyn_info, std::error_code> get_device_dyn_info(const handle& interface,
                                                                    std::string_view device_id)
{
    return remote_call<&interface_service::get_device_dyn_info>(interface, device_id);
}

std::expected<std::vector<device_event_entry>, std::error_code> get_event_messages(const handle& interface)
{
    return remote_call<&interface_service::get_event_messages>(interface);
}

std::expected<interface_service_info, std::error_code> get_interface_service_info(const handle& interface)
{
    return remote_call<&interface_service::get_interface_service_info>(interface);
}

// function_name is data for the service; the wire method is still execute_device_function, taken
// from the catalogue.
std::error_code execute_device_function(const handle& interface, std::string_view device_id,
                                        std::string_view function_name)
{
    return remote_call<&interface_service::execute_device_function>(interface, device_id, function_name);
}

// The whole package is one argument of a single call; nothing here splits it.
std::error_code firmware_package_upload(const handle& interface, std::string_view device_id,
                                        std::span<const std::byte> package, std::string_view package_name,
                                        std::uint32_t options)
{
    return remote_call<&interface_service::firmware_package_upload>(interface, device_id, package, package_name,
                                     options);
}

// The state is handed on as the service's text, without being interpreted here.
std::expected<std::string, std::error_code> firmware_package_upload_state(const handle& interface,
                                                                          std::string_view device_id)
{
    return remote_call<&interface_service::firmware_package_upload_state>(interface, device_id);
}

} // namespace gds_ipc_interface::interface_calls

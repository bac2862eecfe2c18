#include "gds_ipc_interface/client/interface_service_calls.h"

#include "gds_ipc_interface/client/impl/remote_call.h"

namespace gds_ipc_interface::interface_calls {

std::expected<std::vector<device_info>, std::error_code> enum_devices(const handle& interface)
{
    return impl::call_for_value<std::vector<device_info>>(interface, "enum_devices");
}

std::expected<handle, std::error_code> open_device(const handle& interface, std::string_view device_id,
                                                   std::uint32_t open_mode)
{
    return impl::call_for_object(interface, "open_device", device_id, open_mode);
}

std::error_code send_force_ip(const handle& interface, std::uint64_t mac_address, std::uint32_t ip_address,
                              std::uint32_t subnet_mask, std::uint32_t gateway)
{
    return impl::call_for_error_code(interface, "send_force_ip", mac_address, ip_address, subnet_mask,
                                     gateway);
}

std::error_code send_action_cmd(const handle& interface, std::uint32_t device_key, std::uint32_t group_key,
                                std::uint32_t group_mask, bool scheduled, std::int64_t action_time,
                                std::uint32_t destination, std::uint32_t flags)
{
    return impl::call_for_error_code(interface, "send_action_cmd", device_key, group_key, group_mask,
                                     scheduled, action_time, destination, flags);
}

std::expected<device_dyn_info, std::error_code> get_device_dyn_info(const handle& interface,
                                                                    std::string_view device_id)
{
    return impl::call_for_expected<device_dyn_info>(interface, "get_device_dyn_info", device_id);
}

std::expected<std::vector<device_event_entry>, std::error_code> get_event_messages(const handle& interface)
{
    return impl::call_for_value<std::vector<device_event_entry>>(interface, "get_event_messages");
}

std::expected<interface_service_info, std::error_code> get_interface_service_info(const handle& interface)
{
    return impl::call_for_value<interface_service_info>(interface, "get_interface_service_info");
}

std::expected<std::string, std::error_code> genicam_document(const handle& interface)
{
    return impl::call_for_value<std::string>(interface, "genicam_document");
}

std::expected<std::vector<std::byte>, std::error_code>
genicam_read_mem(const handle& interface, std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                 std::uint64_t timeout_ms)
{
    return impl::call_for_expected<std::vector<std::byte>>(interface, "genicam_read_mem", address, length,
                                                           flags, timeout_ms);
}

std::expected<std::uint64_t, std::error_code> genicam_write_mem(const handle& interface,
                                                                std::uint64_t address,
                                                                std::span<const std::byte> data,
                                                                std::uint32_t flags, std::uint64_t timeout_ms)
{
    return impl::call_for_expected<std::uint64_t>(interface, "genicam_write_mem", address, data, flags,
                                                  timeout_ms);
}

std::error_code execute_device_function(const handle& interface, std::string_view device_id,
                                        std::string_view function_name)
{
    return impl::call_for_error_code(interface, "execute_device_function", device_id, function_name);
}

std::error_code firmware_package_upload(const handle& interface, std::string_view device_id,
                                        std::span<const std::byte> package, std::string_view package_name,
                                        std::uint32_t options)
{
    return impl::call_for_error_code(interface, "firmware_package_upload", device_id, package, package_name,
                                     options);
}

std::expected<std::string, std::error_code> firmware_package_upload_state(const handle& interface,
                                                                          std::string_view device_id)
{
    return impl::call_for_expected<std::string>(interface, "firmware_package_upload_state", device_id);
}

} // namespace gds_ipc_interface::interface_calls

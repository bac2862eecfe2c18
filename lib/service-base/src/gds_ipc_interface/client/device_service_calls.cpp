#include "gds_ipc_interface/client/device_service_calls.h"

#include <algorithm>

#include "gds_ipc_interface/client/impl/remote_call.h"

namespace gds_ipc_interface::device_calls {

std::expected<std::vector<device_genicam_url_info>, std::error_code> get_url_info_list(const handle& device)
{
    auto urls = impl::call_for_expected<std::vector<device_genicam_url_info>>(device, "get_url_info_list");
    if (!urls)
        return urls;
    // The digest travels with its own count, which must be the digest size.
    const bool well_formed = std::all_of(urls->begin(), urls->end(), [](const device_genicam_url_info& url) {
        return url.sha1.well_formed();
    });
    if (!well_formed)
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value));
    return urls;
}

std::expected<device_service_info, std::error_code> get_device_service_info(const handle& device)
{
    return impl::call_for_value<device_service_info>(device, "get_device_service_info");
}

std::expected<std::vector<std::byte>, std::error_code>
get_remote_device_original_genicam(const handle& device, std::uint64_t url_index)
{
    return impl::call_for_expected<std::vector<std::byte>>(device, "get_remote_device_original_genicam",
                                                           url_index);
}

std::expected<std::vector<std::byte>, std::error_code> read_mem(const handle& device, std::uint64_t address,
                                                                std::uint64_t length, std::uint32_t flags,
                                                                std::uint64_t timeout_ms)
{
    return impl::call_for_expected<std::vector<std::byte>>(device, "read_mem", address, length, flags,
                                                           timeout_ms);
}

std::expected<std::uint64_t, std::error_code> write_mem(const handle& device, std::uint64_t address,
                                                        std::span<const std::byte> data, std::uint32_t flags,
                                                        std::uint64_t timeout_ms)
{
    return impl::call_for_expected<std::uint64_t>(device, "write_mem", address, data, flags, timeout_ms);
}

std::expected<std::uint32_t, std::error_code> read_reg(const handle& device, std::uint64_t address,
                                                       std::uint32_t flags, std::uint64_t timeout_ms)
{
    return impl::call_for_expected<std::uint32_t>(device, "read_reg", address, flags, timeout_ms);
}

std::error_code write_reg(const handle& device, std::uint64_t address, std::uint32_t value,
                          std::uint32_t flags, std::uint64_t timeout_ms)
{
    return impl::call_for_error_code(device, "write_reg", address, value, flags, timeout_ms);
}

std::expected<handle, std::error_code> acquire_stream_channel(const handle& device)
{
    return impl::call_for_object(device, "acquire_stream_channel");
}

std::expected<stream_channel_setup_info, std::error_code>
get_stream_channel_setup_info(const handle& device, std::uint32_t channel_index)
{
    return impl::call_for_value<stream_channel_setup_info>(device, "get_stream_channel_setup_info",
                                                           channel_index);
}

std::expected<std::vector<device_event_entry>, std::error_code> get_event_messages(const handle& device)
{
    return impl::call_for_value<std::vector<device_event_entry>>(device, "get_event_messages");
}

std::expected<std::string, std::error_code> genicam_document(const handle& device)
{
    return impl::call_for_value<std::string>(device, "genicam_document");
}

std::expected<std::vector<std::byte>, std::error_code>
genicam_read_mem(const handle& device, std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                 std::uint64_t timeout_ms)
{
    return impl::call_for_expected<std::vector<std::byte>>(device, "genicam_read_mem", address, length, flags,
                                                           timeout_ms);
}

std::expected<std::uint64_t, std::error_code> genicam_write_mem(const handle& device, std::uint64_t address,
                                                                std::span<const std::byte> data,
                                                                std::uint32_t flags, std::uint64_t timeout_ms)
{
    return impl::call_for_expected<std::uint64_t>(device, "genicam_write_mem", address, data, flags,
                                                  timeout_ms);
}

std::expected<std::string, std::error_code> get_device_user_id(const handle& device)
{
    return impl::call_for_expected<std::string>(device, "get_DeviceUserID");
}

std::error_code set_device_user_id(const handle& device, std::string_view user_id)
{
    return impl::call_for_error_code(device, "set_DeviceUserID", user_id);
}

std::error_code send_resend_cmd(const handle& device, std::uint32_t stream_index, std::uint64_t block_id,
                                std::uint32_t first_packet, std::uint32_t last_packet, bool resend_all)
{
    return impl::send_one_way(device, "send_resend_cmd", stream_index, block_id, first_packet, last_packet,
                              resend_all);
}

std::error_code send_write_auto_values_cmd(const handle& device)
{
    return impl::send_one_way(device, "send_write_auto_values_cmd");
}

} // namespace gds_ipc_interface::device_calls

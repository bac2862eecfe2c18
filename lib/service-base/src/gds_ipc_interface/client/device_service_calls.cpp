/*
 * Each function is a typed front for one method of the remote device object: the member pointer
 * given to remote_call selects the wire name and the shapes of the parameters and the answer,
 * while the handle says which object is addressed. The functions share no state. Only
 * get_url_info_list looks into the decoded reply before handing it on; the others return what
 * remote_call gives them.
 */
#include "gds_ipc_interface/client/device_service_calls.h"

#include <algorithm>

#include "gds_ipc_interface/client/remote_call.h"
#include "gds_ipc_interface/service_catalogue.h"

namespace gds_ipc_interface::device_calls {

std::expected<std::vector<device_genicam_url_info>, std::error_code> get_url_info_list(const handle& device)
{
    auto urls = remote_call<&device_service::get_url_info_list>(device);
    // A failed call keeps its own error code, and urls may be dereferenced only after this test.
    if (!urls)
        return urls;
    // The digest travels with its own count, which must be the digest size.
    const bool well_formed = std::all_of(urls->begin(), urls->end(), [](const device_genicam_url_info& url) {
        return url.sha1.well_formed();
    });
    // One malformed digest discards the whole list: with three entries of which the second is bad,
    // the caller gets an error and no entries. An empty list passes, since all_of is true for it.
    if (!well_formed)
        return std::unexpected(ipc_rpc::make_error_code(ipc_rpc::rpc_error::bad_return_value));
    return urls;
}

std::expected<device_service_info, std::error_code> get_device_service_info(const handle& device)
{
    return remote_call<&device_service::get_device_service_info>(device);
}

std::expected<std::vector<std::byte>, std::error_code>
get_remote_device_original_genicam(const handle& device, std::uint64_t url_index)
{
    return remote_call<&device_service::get_remote_device_original_genicam>(device,
                                                           url_index);
}

// timeout_ms travels to the service as an ordinary argument; nothing here uses it to limit the
// wait for the reply. Nor is the size of the returned vector compared with length.
std::expected<std::vector<std::byte>, std::error_code> read_mem(const handle& device, std::uint64_t address,
                                                                std::uint64_t length, std::uint32_t flags,
                                                                std::uint64_t timeout_ms)
{
    return remote_call<&device_service::read_mem>(device, address, length, flags,
                                                           timeout_ms);
}

std::expected<std::uint64_t, std::error_code> write_mem(const handle& device, std::uint64_t address,
                                                        std::span<const std::byte> data, std::uint32_t flags,
                                                        std::uint64_t timeout_ms)
{
    return remote_call<&device_service::write_mem>(device, address, data, flags, timeout_ms);
}

std::expected<std::uint32_t, std::error_code> read_reg(const handle& device, std::uint64_t address,
                                                       std::uint32_t flags, std::uint64_t timeout_ms)
{
    return remote_call<&device_service::read_reg>(device, address, flags, timeout_ms);
}

std::error_code write_reg(const handle& device, std::uint64_t address, std::uint32_t value,
                          std::uint32_t flags, std::uint64_t timeout_ms)
{
    return remote_call<&device_service::write_reg>(device, address, value, flags, timeout_ms);
}

// remote_call turns an answer carrying object id 0 into bad_return_value, so a handle returned
// here does not address the connection's global functions.
std::expected<handle, std::error_code> acquire_stream_channel(const handle& device)
{
    return remote_call<&device_service::acquire_stream_channel>(device);
}

std::expected<stream_channel_setup_info, std::error_code>
get_stream_channel_setup_info(const handle& device, std::uint32_t channel_index)
{
    return remote_call<&device_service::get_stream_channel_setup_info>(device,
                                                           channel_index);
}

std::expected<std::vector<device_event_entry>, std::error_code> get_event_messages(const handle& device)
{
    return remote_call<&device_service::get_event_messages>(device);
}

std::expected<std::string, std::error_code> get_device_user_id(const handle& device)
{
    return remote_call<&device_service::get_device_user_id>(device);
}

std::error_code set_device_user_id(const handle& device, std::string_view user_id)
{
    return remote_call<&device_service::set_device_user_id>(device, user_id);
}

// Arguments are matched by position, so swapping first_packet and last_packet would still compile.
// Parameters that cannot be encoded give bad_parameter, and nothing is sent.
std::error_code send_resend_cmd(const handle& device, std::uint32_t stream_index, std::uint64_t block_id,
                                std::uint32_t first_packet, std::uint32_t last_packet, bool resend_all)
{
    return remote_call<&device_service::send_resend_cmd>(device, stream_index, block_id, first_packet, last_packet,
                              resend_all);
}

std::error_code send_write_auto_values_cmd(const handle& device)
{
    return remote_call<&device_service::send_write_auto_values_cmd>(device);
}

} // namespace gds_ipc_interface::device_calls

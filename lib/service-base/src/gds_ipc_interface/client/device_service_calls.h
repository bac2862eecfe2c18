#pragma once
// Typed calls of a remote device object (gds_ipc_interface::device_service)
// through its handle, decoding each reply into the shared records. Every call
// but the two one-way commands blocks until the answer arrives; none may run
// on the connection's receive thread. A handle whose connection is gone gives
// `connection_closed`, a reply that does not hold its result `bad_return_value`.
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/device_event_entry.h"
#include "gds_ipc_interface/device_genicam_url_info.h"
#include "gds_ipc_interface/device_service_info.h"
#include "gds_ipc_interface/stream_channel_setup_info.h"
#include "gds_ipc_interface/client/service_document_calls.h"
#include "ipc_rpc/client/client_object_handle.h"

namespace gds_ipc_interface::device_calls {

using handle = ipc_rpc::client_object_handle;

// Every received digest is well formed; any other count gives `bad_return_value`.
std::expected<std::vector<device_genicam_url_info>, std::error_code> get_url_info_list(const handle& device);
std::expected<device_service_info, std::error_code> get_device_service_info(const handle& device);
std::expected<std::vector<std::byte>, std::error_code>
get_remote_device_original_genicam(const handle& device, std::uint64_t url_index);
std::expected<std::vector<std::byte>, std::error_code> read_mem(const handle& device, std::uint64_t address,
                                                                std::uint64_t length, std::uint32_t flags,
                                                                std::uint64_t timeout_ms);
std::expected<std::uint64_t, std::error_code> write_mem(const handle& device, std::uint64_t address,
                                                        std::span<const std::byte> data, std::uint32_t flags,
                                                        std::uint64_t timeout_ms);
std::expected<std::uint32_t, std::error_code> read_reg(const handle& device, std::uint64_t address,
                                                       std::uint32_t flags, std::uint64_t timeout_ms);
std::error_code write_reg(const handle& device, std::uint64_t address, std::uint32_t value,
                          std::uint32_t flags, std::uint64_t timeout_ms);
std::expected<handle, std::error_code> acquire_stream_channel(const handle& device);
std::expected<stream_channel_setup_info, std::error_code>
get_stream_channel_setup_info(const handle& device, std::uint32_t channel_index);
std::expected<std::vector<device_event_entry>, std::error_code> get_event_messages(const handle& device);
// The service document's calls.
inline constexpr auto genicam_document = &service_document_calls<device_service>::genicam_document;
inline constexpr auto genicam_read_mem = &service_document_calls<device_service>::genicam_read_mem;
inline constexpr auto genicam_write_mem = &service_document_calls<device_service>::genicam_write_mem;
std::expected<std::string, std::error_code> get_device_user_id(const handle& device);
std::error_code set_device_user_id(const handle& device, std::string_view user_id);

// Sent one-way: the service answers nothing, so the result only tells
// whether the call went out.
std::error_code send_resend_cmd(const handle& device, std::uint32_t stream_index, std::uint64_t block_id,
                                std::uint32_t first_packet, std::uint32_t last_packet, bool resend_all);
std::error_code send_write_auto_values_cmd(const handle& device);

} // namespace gds_ipc_interface::device_calls

#pragma once
// Typed calls of a remote interface object (gds_ipc_interface::interface_service)
// through its handle, decoding each reply into the shared records. Every call
// blocks until the answer arrives; none may run on the connection's receive
// thread. A handle whose connection is gone gives `connection_closed`, a reply that
// does not hold its result `bad_return_value`. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/device_dyn_info.h"
#include "gds_ipc_interface/device_event_entry.h"
#include "gds_ipc_interface/device_info.h"
#include "gds_ipc_interface/interface_service_info.h"
#include "gds_ipc_interface/client/service_document_calls.h"
#include "ipc_rpc/client/client_object_handle.h"

namespace gds_ipc_interface::interface_calls {

using handle = ipc_rpc::client_object_handle;

std::expected<std::vector<device_info>, std::error_code> enum_devices(const handle& interface);
// open_mode: device_access_mode read, write or write_exclusive.
std::expected<handle, std::error_code> open_device(const handle& interface, std::string_view device_id,
                                                   std::uint32_t open_mode);
std::error_code send_force_ip(const handle& interface, std::uint64_t mac_address, std::uint32_t ip_address,
                              std::uint32_t subnet_mask, std::uint32_t gateway);
std::error_code send_action_cmd(const handle& interface, std::uint32_t device_key, std::uint32_t group_key,
                                std::uint32_t group_mask, bool scheduled, std::int64_t action_time,
                                std::uint32_t destination, std::uint32_t flags);
std::expected<device_dyn_info, std::error_code> get_device_dyn_info(const handle& interface,
                                                                    std::string_view device_id);
std::expected<std::vector<device_event_entry>, std::error_code> get_event_messages(const handle& interface);
std::expected<interface_service_info, std::error_code> get_interface_service_info(const handle& interface);
// The service document's calls.
inline constexpr auto genicam_document = &service_document_calls<interface_service>::genicam_document;
inline constexpr auto genicam_read_mem = &service_document_calls<interface_service>::genicam_read_mem;
inline constexpr auto genicam_write_mem = &service_document_calls<interface_service>::genicam_write_mem;
std::error_code execute_device_function(const handle& interface, std::string_view device_id,
                                        std::string_view function_name);
std::error_code firmware_package_upload(const handle& interface, std::string_view device_id,
                                        std::span<const std::byte> package, std::string_view package_name,
                                        std::uint32_t options);
std::expected<std::string, std::error_code> firmware_package_upload_state(const handle& interface,
                                                                          std::string_view device_id);

} // namespace gds_ipc_interface::interface_calls

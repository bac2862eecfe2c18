#pragma once
// Typed calls of a remote system object (gds_ipc_interface::system_service)
// through its handle, decoding each reply into the shared records. Every call
// blocks until the answer arrives; none may run on the connection's receive
// thread. A handle whose connection is gone gives `connection_closed`, a reply that
// does not hold its result `bad_return_value`. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/interface_info.h"
#include "gds_ipc_interface/client/service_document_calls.h"
#include "ipc_rpc/client/client_object_handle.h"
#include "ipc_rpc/rpc_connection_client.h"

namespace gds_ipc_interface::system_calls {

using handle = ipc_rpc::client_object_handle;

// "create_service_instance": the handle of a new system object for this client.
std::expected<handle, std::error_code>
create_service_instance(const std::shared_ptr<ipc_rpc::rpc_connection_client>& connection);

std::expected<std::vector<interface_info>, std::error_code> enum_interfaces(const handle& system);
std::expected<handle, std::error_code> open_interface(const handle& system, std::string_view interface_id);
std::expected<std::uint64_t, std::error_code> get_interface_list_notification_id(const handle& system);
// The service document's calls.
inline constexpr auto genicam_document = &service_document_calls<system_service>::genicam_document;
inline constexpr auto genicam_read_mem = &service_document_calls<system_service>::genicam_read_mem;
inline constexpr auto genicam_write_mem = &service_document_calls<system_service>::genicam_write_mem;
std::expected<std::int64_t, std::error_code> property_store_read_int64(const handle& system,
                                                                       std::string_view key);
std::expected<std::string, std::error_code> property_store_read_string(const handle& system,
                                                                       std::string_view key);
std::expected<double, std::error_code> property_store_read_double(const handle& system, std::string_view key);
std::expected<bool, std::error_code> property_store_has_entry(const handle& system, std::string_view key);

} // namespace gds_ipc_interface::system_calls

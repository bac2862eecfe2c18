#pragma once
// The remote interface of an opened interface (transport-layer adapter), one
// object per client and open. Implementations are called from the server's
// executor threads, several calls at a time, and guard their own state.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_ipc_interface/device_dyn_info.h"
#include "gds_ipc_interface/device_event_entry.h"
#include "gds_ipc_interface/device_info.h"
#include "gds_ipc_interface/device_service.h"
#include "gds_ipc_interface/interface_service_info.h"

namespace gds_ipc_interface {

class interface_service {
public:
    // The key of this interface's methods in the function table and the type
    // under which returned objects are registered (its mangled class name).
    static constexpr std::string_view type_name = "N17gds_ipc_interface17interface_serviceE";

    virtual ~interface_service();

    // "enum_devices"
    virtual std::vector<device_info> enum_devices() = 0;
    // "open_device": open_mode is a device_access_mode from read to write_exclusive.
    virtual std::expected<std::shared_ptr<device_service>, std::error_code>
    open_device(std::string id, std::uint32_t open_mode) = 0;
    // "send_force_ip"
    virtual std::error_code send_force_ip(std::uint64_t mac_address, std::uint32_t ip_address,
                                          std::uint32_t subnet_mask, std::uint32_t gateway) = 0;
    // "send_action_cmd"
    virtual std::error_code send_action_cmd(std::uint32_t device_key, std::uint32_t group_key,
                                            std::uint32_t group_mask, bool scheduled,
                                            std::int64_t action_time, std::uint32_t destination,
                                            std::uint32_t flags) = 0;
    // "get_device_dyn_info": std::errc::invalid_argument for an id that names no device. The
    // id views the received call and is valid only during the call.
    virtual std::expected<device_dyn_info, std::error_code> get_device_dyn_info(std::string_view id) = 0;
    // "get_event_messages": the queued entries, taken out of the queue.
    virtual std::vector<device_event_entry> get_event_messages() = 0;
    // "get_interface_service_info"
    virtual interface_service_info get_interface_service_info() = 0;
    // "genicam_document": the interface module's GenICam XML.
    virtual std::string genicam_document() = 0;
    // "genicam_read_mem": the interface module's register map.
    virtual std::expected<std::vector<std::byte>, std::error_code>
    genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                     std::uint64_t timeout_ms) = 0;
    // "genicam_write_mem": bytes written; the data is valid only during the call.
    virtual std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                            std::span<const std::byte> data,
                                                                            std::uint32_t flags,
                                                                            std::uint64_t timeout_ms) = 0;
    // "execute_device_function"; the views are valid only during the call.
    virtual std::error_code execute_device_function(std::string_view device_id,
                                                    std::string_view function_name) = 0;
    // "firmware_package_upload"; the views are valid only during the call.
    virtual std::error_code firmware_package_upload(std::string_view device_id,
                                                    std::span<const std::byte> package,
                                                    std::string_view package_name, std::uint32_t options) = 0;
    // "firmware_package_upload_state": the upload state as text.
    virtual std::expected<std::string, std::error_code>
    firmware_package_upload_state(std::string_view device_id) = 0;
};

} // namespace gds_ipc_interface

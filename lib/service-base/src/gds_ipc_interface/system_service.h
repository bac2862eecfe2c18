#pragma once
// The remote interface of a client's system object, the entry point of every
// client: "create_service_instance" makes one per call. Implementations are
// called from the server's executor threads, several calls at a time, and
// guard their own state.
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
#include "gds_ipc_interface/interface_service.h"

namespace gds_ipc_interface {

// The global function (object id 0, no parameters) that answers the object
// id of a new system object for the calling client.
inline constexpr std::string_view k_create_service_instance = "create_service_instance";

class system_service {
public:
    // The key of this interface's methods in the function table and the type
    // under which returned objects are registered (its mangled class name).
    static constexpr std::string_view type_name = "N17gds_ipc_interface14system_serviceE";

    virtual ~system_service();

    // "enum_interfaces"
    virtual std::vector<interface_info> enum_interfaces() = 0;
    // "open_interface"
    virtual std::expected<std::shared_ptr<interface_service>, std::error_code>
    open_interface(std::string id) = 0;
    // "get_interface_list_notification_id"
    virtual std::uint64_t get_interface_list_notification_id() = 0;
    // "genicam_document": the system module's GenICam XML.
    virtual std::string genicam_document() = 0;
    // "genicam_read_mem": the system module's register map.
    virtual std::expected<std::vector<std::byte>, std::error_code>
    genicam_read_mem(std::uint64_t address, std::uint64_t length, std::uint32_t flags,
                     std::uint64_t timeout_ms) = 0;
    // "genicam_write_mem": bytes written; the data is valid only during the call.
    virtual std::expected<std::uint64_t, std::error_code> genicam_write_mem(std::uint64_t address,
                                                                            std::span<const std::byte> data,
                                                                            std::uint32_t flags,
                                                                            std::uint64_t timeout_ms) = 0;
    // "property_store_read_int64": the service's settings.
    virtual std::expected<std::int64_t, std::error_code> property_store_read_int64(std::string key) = 0;
    // "property_store_read_string"
    virtual std::expected<std::string, std::error_code> property_store_read_string(std::string key) = 0;
    // "property_store_read_double"
    virtual std::expected<double, std::error_code> property_store_read_double(std::string key) = 0;
    // "property_store_has_entry"
    virtual bool property_store_has_entry(std::string key) = 0;
};

} // namespace gds_ipc_interface

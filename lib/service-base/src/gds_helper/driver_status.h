#pragma once
// The device driver's status codes, named once: the error category's texts
// and std::errc conditions and the producer's GenTL errors all read this one
// table. Codes are small negative numbers; the gaps (-8 to -10, -13 to -40,
// -44) are deliberate: those codes are unknown.
#include <cstdint>
#include <span>
#include <system_error>

namespace gds_helper {

enum class driver_status : int {
    generic_error = -1,
    not_implemented = -2,
    invalid_parameter = -3,
    access_denied = -4,
    timeout = -5,
    out_of_memory = -6,
    stream_running = -7,
    device_lost = -11,
    device_not_open = -12,
    invalid_address = -41,
    write_protect = -42,
    bad_alignment = -43,
    busy = -45,
    msg_timeout = -46,
    invalid_header = -47,
    wrong_config = -48,
    unsupported_driver = -49,
};

struct driver_status_entry {
    driver_status status;
    const char* name;      // short name, as the producer reports it
    const char* message;   // the error category's text
    std::errc condition;   // the portable condition it compares equal to
};

inline constexpr driver_status_entry k_driver_statuses[] = {
    {driver_status::generic_error, "generic_error", "Generic error", std::errc::io_error},
    {driver_status::not_implemented, "not_implemented", "Not implemented", std::errc::operation_not_supported},
    {driver_status::invalid_parameter, "invalid_parameter", "Invalid parameter", std::errc::invalid_argument},
    {driver_status::access_denied, "access_denied", "Access denied", std::errc::permission_denied},
    {driver_status::timeout, "timeout", "Timed out", std::errc::timed_out},
    {driver_status::out_of_memory, "out_of_memory", "Out of memory", std::errc::not_enough_memory},
    {driver_status::stream_running, "Stream already running", "Stream running", std::errc::permission_denied},
    {driver_status::device_lost, "device_lost", "Device lost", std::errc::no_such_device},
    {driver_status::device_not_open, "device_not_open", "Device not open", std::errc::permission_denied},
    {driver_status::invalid_address, "invalid_address", "Invalid Address", std::errc::bad_address},
    {driver_status::write_protect, "write_protect", "Write Protect", std::errc::permission_denied},
    {driver_status::bad_alignment, "bad_alignment", "Bad Alignment", std::errc::invalid_argument},
    {driver_status::busy, "busy", "Busy", std::errc::device_or_resource_busy},
    {driver_status::msg_timeout, "msg_timeout", "Message Timeout", std::errc::timed_out},
    {driver_status::invalid_header, "invalid_header", "Invalid header", std::errc::bad_message},
    {driver_status::wrong_config, "wrong_config", "Wrong config", std::errc::function_not_supported},
    {driver_status::unsupported_driver, "Unsupported driver installed for device",
     "Unsupported driver installed for device", std::errc::wrong_protocol_type},
};

// The entry of a code, or null for a code the table does not list.
constexpr const driver_status_entry* find_driver_status(int code) noexcept
{
    for (const auto& entry : k_driver_statuses)
        if (static_cast<int>(entry.status) == code)
            return &entry;
    return nullptr;
}

} // namespace gds_helper

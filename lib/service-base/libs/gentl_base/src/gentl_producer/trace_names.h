#pragma once
// Symbolic names of GenTL enumeration values for the call traces. All GenTL
// enumerations travel as plain 32-bit integers, so the caller says which
// table to use. Thread-safe: the tables are immutable.
#include <cstdint>
#include <string>
#include <string_view>

namespace GenTL {

enum class value_names {
    gc_error,
    tl_info_cmd,
    interface_info_cmd,
    device_info_cmd,
    stream_info_cmd,
    buffer_info_cmd,
    port_info_cmd,
    url_info_cmd,
    event_type,
    event_info_cmd,
    event_data_info_cmd,
    device_access_flags,
    acq_queue_type,
    acq_start_flags,
    acq_stop_flags,
    info_datatype,
};

// The name as traced; empty for a value the table does not name.
std::string_view value_name(value_names table, std::int32_t value) noexcept;

// "item = NAME", or "item = value" in signed decimal for an unnamed value (a
// 32-bit value read as signed, so 4294967295 shows as -1).
std::string render_value(value_names table, std::string_view item, std::int32_t value);

} // namespace GenTL

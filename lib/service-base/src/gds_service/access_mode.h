#pragma once
// A client's or a device's access mode. Higher modes include the rights of
// the lower ones; the numeric values travel in RPC calls and device records.
#include <cstdint>
#include <string_view>

namespace gds_service {

enum class access_mode : std::uint32_t {
    none = 0,            // not attached
    read = 1,
    write = 2,           // may also own the stream channel
    write_exclusive = 3, // as write, and nobody else may be attached
};

// The name used in log lines; empty text for a value above write_exclusive.
std::string_view access_mode_name(access_mode mode) noexcept;

} // namespace gds_service

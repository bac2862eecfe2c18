#pragma once
// The changing part of a device entry: whether the device is reachable.
#include <cstdint>
#include <tuple>

namespace gds_ipc_interface {

// device_dyn_info::reachability; 1 and 2 are the values of device_status.
enum class device_reachability : std::uint32_t {
    discovered = 0,
    not_reachable = 1,
    reachable = 2,
};

struct device_dyn_info {
    std::uint32_t reachability = 0; // device_reachability

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.reachability);
    }
};

} // namespace gds_ipc_interface

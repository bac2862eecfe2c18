#pragma once
// One queued event message of an interface or device object.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <vector>

namespace gds_ipc_interface {

struct device_event_entry {
    std::uint64_t event_id = 0; // raised by the producer as a GenApi event id
    std::uint64_t value_1 = 0;
    std::uint64_t value_2 = 0;
    std::vector<std::byte> data; // event payload

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.event_id, self.value_1, self.value_2, self.data);
    }
};

} // namespace gds_ipc_interface

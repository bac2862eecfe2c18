#pragma once
// The two notification ids an interface object raises; travels as 16 bytes.
#include <cstdint>
#include <tuple>

namespace gds_ipc_interface {

struct interface_service_info {
    std::uint64_t device_list_changed_notification_id = 0;
    std::uint64_t event_messages_notification_id = 0;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.device_list_changed_notification_id, self.event_messages_notification_id);
    }
};

} // namespace gds_ipc_interface

#pragma once
// What a client needs to follow an opened device: its notification ids and
// the name of its shared software-property block.
#include <cstdint>
#include <string>
#include <tuple>

namespace gds_ipc_interface {

struct device_service_info {
    std::uint64_t device_lost_notification_id = 0;
    std::uint64_t event_messages_notification_id = 0;
    std::uint64_t device_user_id_supported = 0; // 0: "get_DeviceUserID"/"set_DeviceUserID" are not served
    std::uint32_t reserved_1 = 0;
    std::uint32_t reserved_2 = 0;
    std::uint32_t reserved_3 = 0;
    std::uint32_t reserved_4 = 0;
    std::uint32_t reserved_5 = 0;
    std::string software_properties_block_name; // POSIX name with the leading "/", empty when none

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.device_lost_notification_id, self.event_messages_notification_id,
                        self.device_user_id_supported, self.reserved_1, self.reserved_2, self.reserved_3,
                        self.reserved_4, self.reserved_5, self.software_properties_block_name);
    }
};

} // namespace gds_ipc_interface

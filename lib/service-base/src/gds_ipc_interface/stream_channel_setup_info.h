#pragma once
// Set-up data of a device's stream channel; this service sends it all zero
// and empty.
#include <cstdint>
#include <string>
#include <tuple>

namespace gds_ipc_interface {

struct stream_channel_setup_info {
    std::uint32_t setup_u32_1 = 0;
    std::uint32_t setup_u32_2 = 0;
    std::string setup_text_1;
    std::uint32_t setup_u32_3 = 0;
    std::uint32_t setup_u32_4 = 0;
    std::uint64_t setup_u64 = 0;
    std::string setup_text_2;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.setup_u32_1, self.setup_u32_2, self.setup_text_1, self.setup_u32_3,
                        self.setup_u32_4, self.setup_u64, self.setup_text_2);
    }
};

} // namespace gds_ipc_interface

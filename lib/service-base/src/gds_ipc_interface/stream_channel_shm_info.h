#pragma once
// Where an open stream delivers its frames: the semaphore posted once per
// frame and one shared-memory block per buffer (index = buffer id).
#include <string>
#include <tuple>
#include <vector>

namespace gds_ipc_interface {

struct stream_channel_shm_info {
    std::string semaphore_name;           // POSIX name with the leading "/"
    std::vector<std::string> block_names; // POSIX names with the leading "/"

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.semaphore_name, self.block_names);
    }
};

} // namespace gds_ipc_interface

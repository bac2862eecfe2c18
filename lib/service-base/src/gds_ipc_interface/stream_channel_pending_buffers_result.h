#pragma once
// Answer to a stream client's poll: the running loss counters and, when one
// is ready, the oldest ready buffer, now owned by the client. 32 bytes.
#include <cstdint>
#include <tuple>

namespace gds_ipc_interface {

struct stream_channel_pending_buffers_result {
    std::uint64_t lost_count = 0;    // frames lost for want of a free buffer
    std::uint64_t dropped_count = 0; // ready buffers discarded because too many were waiting
    std::uint64_t buffer_ready = 0;  // 1 when buffer_id names a ready buffer, else 0
    std::uint64_t buffer_id = 0;

    template <class Self>
    static auto wire_fields(Self& self)
    {
        return std::tie(self.lost_count, self.dropped_count, self.buffer_ready, self.buffer_id);
    }
};

} // namespace gds_ipc_interface

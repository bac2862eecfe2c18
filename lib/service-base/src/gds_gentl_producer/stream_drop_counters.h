#pragma once
// The frame-loss counts of a stream, handed from the stream thread to the
// per-frame step, which only shows them.
#include <cstdint>

namespace gds_producer {

struct stream_drop_counters {
    std::uint64_t packet_loss = 0;
    std::uint64_t transform_queue_drops = 0;
    std::uint64_t lost_frames = 0;
};

} // namespace gds_producer

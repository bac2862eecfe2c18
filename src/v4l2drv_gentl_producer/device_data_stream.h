#pragma once
// The V4L2 producer's data stream: the shared-memory stream with chunk data
// in this machine's byte order and at least five announced buffers.
#include <string>

#include "gds_gentl_producer/producer_shm_data_stream.h"

namespace v4l2drv::gentl {

class device_data_stream final : public gds_producer::producer_shm_data_stream {
public:
    static constexpr std::int32_t k_chunk_byte_order = 1234;
    static constexpr std::size_t k_min_announced_buffers = 5;

    device_data_stream(gds_producer::producer_device_base& device, std::string id);

    std::uint64_t get_transmission_drop_count() override;
};

} // namespace v4l2drv::gentl

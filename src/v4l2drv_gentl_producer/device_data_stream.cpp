/*
 * Fixes the shared-memory stream's byte order and buffer minimum at construction, and takes the
 * drop count straight from device_data_stream_base, without virtual dispatch.
 */
#include "v4l2drv_gentl_producer/device_data_stream.h"

#include <utility>

namespace v4l2drv::gentl {

device_data_stream::device_data_stream(gds_producer::producer_device_base& device, std::string id)
    : producer_shm_data_stream(device, std::move(id), k_chunk_byte_order, k_min_announced_buffers)
{
}

std::uint64_t device_data_stream::get_transmission_drop_count()
{
    return device_data_stream_base::get_transmission_drop_count();
}

} // namespace v4l2drv::gentl

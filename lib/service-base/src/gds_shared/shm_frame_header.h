#pragma once
// The header at offset 0 of every frame slot segment of a stream channel.
// The service writes it; the producer reads it from its own mapping of the
// slot and checks every field before use. Little-endian, 64 bytes; the
// payload starts payload_offset bytes after the start of the segment.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace gds_shared {

struct shm_frame_header {
    std::uint64_t payload_offset; // the channel's header size
    std::uint64_t payload_size;   // bytes delivered, never above the slot's capacity
    std::uint64_t frame_id;       // slots handed out since the stream opened before this one
    std::uint64_t timestamp_ns;   // the frame clock (frame_clock.h), taken right after the payload was copied
    std::uint32_t pixel_format;   // PFNC code
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t reserved_44;
    std::uint32_t reserved_48;
    std::uint32_t line_padding;    // always 0 here
    std::uint32_t chunk_data_flag; // always 0 here
    std::uint32_t delivery_flag;   // the deliverer's flag byte, widened; readers ignore it
};

static_assert(std::is_trivially_copyable_v<shm_frame_header> && std::is_standard_layout_v<shm_frame_header>);
static_assert(sizeof(shm_frame_header) == 64);
static_assert(offsetof(shm_frame_header, payload_offset) == 0);
static_assert(offsetof(shm_frame_header, payload_size) == 8);
static_assert(offsetof(shm_frame_header, frame_id) == 16);
static_assert(offsetof(shm_frame_header, timestamp_ns) == 24);
static_assert(offsetof(shm_frame_header, pixel_format) == 32);
static_assert(offsetof(shm_frame_header, width) == 36);
static_assert(offsetof(shm_frame_header, height) == 40);
static_assert(offsetof(shm_frame_header, line_padding) == 52);
static_assert(offsetof(shm_frame_header, chunk_data_flag) == 56);
static_assert(offsetof(shm_frame_header, delivery_flag) == 60);

} // namespace gds_shared

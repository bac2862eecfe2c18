#pragma once
// The clock of the frames' timestamps (shm_frame_header::timestamp_ns) and of
// the times the service records in the software-property block of when it
// applied an automatic function's request: CLOCK_REALTIME in nanoseconds.
// Both are read here only, so that a frame's timestamp and the time a
// request reached the camera always compare.
#include <cstdint>

namespace gds_shared {

// Now, in the frames' clock; 0 only when the clock cannot be read.
std::uint64_t frame_clock_now_ns() noexcept;

} // namespace gds_shared

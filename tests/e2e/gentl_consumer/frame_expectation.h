#pragma once
// What every frame of a stream must report in its buffer information, and
// the test of one delivered frame against it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

// The buffer information of one delivered frame.
struct frame_report {
    std::size_t filled = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t pixel_format = 0;
    std::uint64_t frame_id = 0;
    bool incomplete = false;
};

struct frame_expectation {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t pixel_format = 0;  // a PFNC value, or 0 for the driver's raw frames
    std::size_t buffer_size = 0;     // the announced buffers' size, the payload size
    // A raw frame fills the whole buffer when exact (the simulated cameras'
    // frames); otherwise any size from 1 byte to the buffer's fits, since
    // the consumer cannot tell how large a raw format's frame is.
    bool raw_size_exact = true;
};

// The bytes a frame of a PFNC format fills, its bits per pixel taken from
// the value (bits 16 to 23); a raw frame (pixel format 0) fills the buffer.
std::size_t expected_frame_size(const frame_expectation& expected);

// Empty when the frame is complete and reports the expected size, width,
// height and pixel format, and (index > 0) a frame id above previous_id;
// otherwise what is wrong with the frame numbered index.
std::string frame_fault(const frame_expectation& expected, const frame_report& frame, int index,
                        std::uint64_t previous_id);

} // namespace e2e

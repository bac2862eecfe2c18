#pragma once
// The client side of a device's frame stream channel in a second process, as
// a GenTL consumer would have it: the child maps the channel's slots by name
// and checks every frame handed to it; the parent stands in for the RPC
// object, taking ready slots from the channel, passing their ids down a pipe
// and giving each slot back once the child has checked it.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "gds_helper/unique_fd.h"
#include "gds_service/shm_stream_channel.h"

namespace realkernel {

// What every frame of the stream must show: the emulator writes a frame
// counter, the control values and a counting pattern into each frame.
struct frame_expectation {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t payload_size = 0;
    std::int32_t brightness = 0;
    std::uint32_t pattern = 0;
    std::uint32_t gain = 0;
};

class frame_reader {
public:
    // Starts the reading process on the channel's slots; `program` is this
    // executable.
    frame_reader(const std::string& program, gds_service::shm_stream_channel& channel,
                 const frame_expectation& expected);
    ~frame_reader();
    frame_reader(const frame_reader&) = delete;
    frame_reader& operator=(const frame_reader&) = delete;

    bool started() const noexcept { return m_pid > 0; }
    // Hands ready frames to the child until `count` were checked, a frame
    // failed, or no frame came for `frame_limit`. Answers the frames that
    // passed.
    std::uint64_t pass_frames(std::uint64_t count, std::chrono::milliseconds frame_limit);
    // Ends the child; true when it exited cleanly with every frame good.
    bool finish();

private:
    gds_service::shm_stream_channel& m_channel;
    gds_helper::unique_fd m_to_child;
    gds_helper::unique_fd m_from_child;
    pid_t m_pid = -1;
    bool m_failed = false;
};

// The child's body: argv after "reader". Answers the process exit code.
int run_reader(const std::vector<std::string>& args);

// Checks one frame's header and payload; empty when it is good, else why not.
std::string check_frame(const gds_shared::shm_frame_header& header, const std::byte* payload,
                        std::uint64_t payload_room, const frame_expectation& expected);

} // namespace realkernel

/*
 * Runs a lock-step exchange between a parent that owns the stream channel and a child that maps
 * the same slots. The parent writes one slot id down a pipe, the child checks that slot's header
 * and payload and answers a 32-bit status, and after that the parent requeues the slot. Because
 * one frame is in flight at a time, the slot is not handed back while the child is still reading
 * it. An end marker or a closed pipe ends the child, whose exit code sums up the whole run.
 */
#include "frame_reader.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gds_helper/shm_block.h"

extern char** environ;

namespace realkernel {

namespace {

// Sent in place of a slot id to end the child. The largest 64-bit value cannot be an index into
// the block list, so it does not collide with a real slot.
constexpr std::uint64_t k_end = std::numeric_limits<std::uint64_t>::max();
// The child checks a frame in well under a millisecond; this only bounds a hung child.
constexpr int k_answer_wait_ms = 30000;

// A pipe may take fewer bytes than offered, so this goes on from where the last write stopped. A
// signal only causes a retry; any other error gives false, possibly after part of the data went
// out.
bool write_all(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// End of file counts as failure even in the middle of a value, so a caller must not use the buffer
// after false. In the child this is how a closed pipe ends the loop.
bool read_all(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads `count` bytes as a little-endian number, starting at the highest byte: 41 01 (hex) gives
// 0x01, then 0x0141, which is 321. More than four bytes would push the upper ones out of the
// result.
std::uint32_t le(const std::byte* p, int count)
{
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | std::to_integer<std::uint32_t>(p[i]);
    return value;
}

} // namespace

// Stops at the first mismatch. The size checks come first because the later steps index into the
// payload: it must fit the room left in the slot and hold at least the 16 stamp bytes.
std::string check_frame(const gds_shared::shm_frame_header& header, const std::byte* payload,
                        std::uint64_t payload_room, const frame_expectation& expected)
{
    if (header.width != expected.width || header.height != expected.height)
        return fmt::format("size {}x{}, expected {}x{}", header.width, header.height, expected.width,
                           expected.height);
    if (header.payload_size != expected.payload_size || header.payload_size > payload_room)
        return fmt::format("payload {} bytes, expected {} (room {})", header.payload_size, expected.payload_size,
                           payload_room);
    if (header.payload_size < 16)
        return "payload too short for the camera's frame stamp";
    const std::uint32_t counter = le(payload, 4);
    // The cast restores the sign: bytes FB FF read as 65531 and become -5.
    const auto brightness = static_cast<std::int16_t>(le(payload + 4, 2));
    if (brightness != expected.brightness)
        return fmt::format("brightness {} in the frame, expected {}", brightness, expected.brightness);
    if (le(payload + 6, 1) != expected.pattern)
        return fmt::format("XU pattern {} in the frame, expected {}", le(payload + 6, 1), expected.pattern);
    if (le(payload + 7, 2) != expected.gain)
        return fmt::format("XU gain {} in the frame, expected {}", le(payload + 7, 2), expected.gain);
    if (std::memcmp(payload + 9, "TCAM", 4) != 0)
        return "no TCAM mark in the frame";
    // The pattern starts after the stamp and shifts with the frame counter, so bytes left over
    // from another frame show up. With counter 300, byte 16 must be (16 + 300) & 0xff = 60.
    for (std::uint64_t k = 16; k < header.payload_size; ++k) {
        const auto want = static_cast<std::uint8_t>((k + counter) & 0xff);
        if (std::to_integer<std::uint8_t>(payload[k]) != want)
            return fmt::format("byte {} is {}, expected {} (frame counter {})", k,
                               std::to_integer<unsigned>(payload[k]), want, counter);
    }
    return {};
}

frame_reader::frame_reader(const std::string& program, gds_service::shm_stream_channel& channel,
                           const frame_expectation& expected)
    : m_channel(channel)
{
    const auto info = channel.open_info();
    if (!info)
        return;
    int down[2];
    int up[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, and out of a child that another
    // thread starts at the same time. A leaked write end would keep end of file from reaching its
    // reader.
    if (::pipe2(down, O_CLOEXEC) != 0)
        return;
    // The child's ends are held in locals, so the parent's copies close when the constructor
    // returns. After that the child's exit shows up as a closed pipe instead of a full answer
    // timeout.
    gds_helper::unique_fd down_read(down[0]);
    m_to_child.reset(down[1]);
    if (::pipe2(up, O_CLOEXEC) != 0)
        return;
    m_from_child.reset(up[0]);
    gds_helper::unique_fd up_write(up[1]);

    // The order is the one run_reader parses: six numbers, then the block names. A name's position
    // becomes the slot id the child looks up, so the names must stay in channel order.
    std::vector<std::string> args{program,
                                  "reader",
                                  std::to_string(expected.width),
                                  std::to_string(expected.height),
                                  std::to_string(expected.payload_size),
                                  std::to_string(expected.brightness),
                                  std::to_string(expected.pattern),
                                  std::to_string(expected.gain)};
    args.insert(args.end(), info->block_names.begin(), info->block_names.end());
    // These pointers refer into the strings of `args`, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on standard input and output do not carry the close-on-exec flag, so they
    // survive into the new program.
    posix_spawn_file_actions_adddup2(&actions, down_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, up_write.get(), STDOUT_FILENO);
    pid_t pid = -1;
    // On failure m_pid stays -1, which is how started() tells the caller.
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

frame_reader::~frame_reader()
{
    (void)finish();
}

std::uint64_t frame_reader::pass_frames(std::uint64_t count, std::chrono::milliseconds frame_limit)
{
    std::uint64_t passed = 0;
    while (passed < count && !m_failed && started()) {
        // The limit starts afresh for each frame, so a long run is not cut short while frames keep
        // coming.
        const auto deadline = std::chrono::steady_clock::now() + frame_limit;
        auto pending = m_channel.get_pending_buffers();
        while (pending.buffer_ready == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pending = m_channel.get_pending_buffers();
        }
        if (pending.buffer_ready == 0)
            return passed;
        // Starts as a failure value; only a complete answer from the child can turn it into 0.
        std::uint32_t status = 1;
        pollfd answer{m_from_child.get(), POLLIN, 0};
        const bool answered = write_all(m_to_child.get(), &pending.buffer_id, sizeof pending.buffer_id) &&
                              ::poll(&answer, 1, k_answer_wait_ms) == 1 &&
                              read_all(m_from_child.get(), &status, sizeof status);
        (void)m_channel.queue_free_buffer(pending.buffer_id);
        // The slot has gone back to the channel before the verdict is looked at, so a bad frame
        // does not hold it. A failure is remembered and makes later calls return 0 at once.
        if (!answered || status != 0) {
            m_failed = true;
            return passed;
        }
        ++passed;
    }
    return passed;
}

// Works once: it clears m_pid, so a second call, such as the destructor's after an explicit
// finish, answers false without waiting again.
bool frame_reader::finish()
{
    if (!started())
        return false;
    (void)write_all(m_to_child.get(), &k_end, sizeof k_end);
    // Closing the pipe ends the child's read loop even if the marker could not be written.
    m_to_child.reset();
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return !m_failed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Exit code 0 means every frame was good, 1 that some frame failed, and 2 that the setup or the
// answer pipe failed. Standard output carries the binary answers, so messages must go to standard
// error.
int run_reader(const std::vector<std::string>& args)
{
    if (args.size() < 7) {
        fmt::print(stderr, "reader: missing arguments\n");
        return 2;
    }
    frame_expectation expected;
    expected.width = static_cast<std::uint32_t>(std::stoul(args[0]));
    expected.height = static_cast<std::uint32_t>(std::stoul(args[1]));
    expected.payload_size = std::stoull(args[2]);
    expected.brightness = std::stoi(args[3]);
    expected.pattern = static_cast<std::uint32_t>(std::stoul(args[4]));
    expected.gain = static_cast<std::uint32_t>(std::stoul(args[5]));
    std::vector<gds_helper::shm_block> blocks;
    for (std::size_t i = 6; i < args.size(); ++i) {
        auto block = gds_helper::shm_block::open(args[i]);
        if (!block) {
            fmt::print(stderr, "reader: cannot open {}: {}\n", args[i], block.error().message());
            return 2;
        }
        blocks.push_back(std::move(*block));
    }

    bool good = true;
    std::uint64_t frames = 0;
    std::uint64_t last_frame_id = 0;
    std::uint32_t last_counter = 0;
    std::uint64_t id = 0;
    while (read_all(STDIN_FILENO, &id, sizeof id) && id != k_end) {
        std::string fault;
        if (id >= blocks.size()) {
            fault = fmt::format("slot id {} out of range", id);
        } else {
            const auto data = blocks[id].data();
            gds_shared::shm_frame_header header{};
            if (data.size() < sizeof header) {
                fault = "slot smaller than its header";
            } else {
                std::memcpy(&header, data.data(), sizeof header);
                // The offset is checked against the slot size before it is subtracted below; a
                // larger one would wrap around to a huge room.
                if (header.payload_offset < sizeof header || header.payload_offset > data.size())
                    fault = fmt::format("payload offset {} outside the slot", header.payload_offset);
                else
                    fault = check_frame(header, data.data() + header.payload_offset,
                                        data.size() - header.payload_offset, expected);
            }
            if (fault.empty()) {
                const std::uint32_t counter = le(data.data() + header.payload_offset, 4);
                // Both numbers must rise but may skip, so dropped frames are accepted while a
                // repeated or older frame is a fault.
                if (frames > 0 && header.frame_id <= last_frame_id)
                    fault = fmt::format("frame id {} after {}", header.frame_id, last_frame_id);
                else if (frames > 0 && counter <= last_counter)
                    fault = fmt::format("camera frame counter {} after {}", counter, last_counter);
                last_frame_id = header.frame_id;
                last_counter = counter;
            }
        }
        if (!fault.empty()) {
            fmt::print(stderr, "reader: frame {} (slot {}): {}\n", frames, id, fault);
            good = false;
        }
        ++frames;
        // A fault is answered too, since the parent waits for one status per id; the loop then
        // goes on until the parent ends it.
        const std::uint32_t status = fault.empty() ? 0 : 1;
        if (!write_all(STDOUT_FILENO, &status, sizeof status))
            return 2;
    }
    fmt::print(stderr, "reader: {} frames, {}\n", frames, good ? "all good" : "FAULTS");
    return good ? 0 : 1;
}

} // namespace realkernel

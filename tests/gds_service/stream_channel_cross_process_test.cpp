// A second process reads frames the way the producer does: it opens the
// semaphore and the slot segments by the names of the open info, waits on
// the semaphore, and reads the header and payload of the slot it was handed.
#include "gds_service/shm_stream_channel.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/shared_object_access.h"
#include "gds_helper/shm_block.h"
#include "gds_helper/unique_fd.h"
#include "stream_channel_fixture.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/shm_intruder.h"

namespace {

using gds_service::shm_stream_channel;
using namespace gds_service_test;

constexpr int k_frames = 3;
constexpr std::uint64_t k_frame_bytes = 64 * 1024;
constexpr std::uint32_t k_pixel_format = 0x02100032; // YUV422_8 (YUYV)

bool read_exactly(int fd, void* out, std::size_t size)
{
    auto* bytes = static_cast<std::byte*>(out);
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

// The reader's side; every failure has its own exit code.
int read_frames(const gds_ipc_interface::stream_channel_shm_info& info, int id_pipe)
{
    auto semaphore = gds_helper::named_semaphore::open(info.semaphore_name);
    if (!semaphore)
        return 10;
    for (int frame = 0; frame < k_frames; ++frame) {
        semaphore->wait(); // bounded by the parent's deadline on the whole child
        std::uint64_t id = 0;
        if (!read_exactly(id_pipe, &id, sizeof id))
            return 20;
        if (id >= info.block_names.size())
            return 21;
        auto slot = gds_helper::shm_block::open(info.block_names[id]);
        if (!slot)
            return 30;
        const auto bytes = slot->data();
        if (bytes.size() < sizeof(gds_shared::shm_frame_header))
            return 31;
        const auto offset = read_le<std::uint64_t>(bytes, 0);
        const auto size = read_le<std::uint64_t>(bytes, 8);
        if (offset < 64 || offset > bytes.size() || size != k_frame_bytes || size > bytes.size() - offset)
            return 32;
        if (read_le<std::uint64_t>(bytes, 16) != static_cast<std::uint64_t>(frame))
            return 33;
        if (read_le<std::uint32_t>(bytes, 32) != k_pixel_format || read_le<std::uint32_t>(bytes, 36) != 128 ||
            read_le<std::uint32_t>(bytes, 40) != 256)
            return 34;
        for (std::uint64_t i = 0; i < size; ++i) {
            if (bytes[offset + i] != std::byte(frame + 1))
                return 40 + frame;
        }
    }
    return 0;
}

TEST(StreamChannelCrossProcess, SecondProcessOpensTheSlotsByNameAndReadsTheFrames)
{
    shm_stream_channel channel(unique_device_id());
    ASSERT_FALSE(channel.stream_open({k_frame_bytes, 6, 3}));
    const auto info = channel.open_info().value();
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    gds_helper::unique_fd read_end(ends[0]);
    gds_helper::unique_fd write_end(ends[1]);

    // Forked before any thread of the test runs.
    test_support::child_process reader([&] { return read_frames(info, read_end.get()); });
    read_end.reset();

    std::vector<std::uint64_t> handed_out;
    for (int frame = 0; frame < k_frames; ++frame) {
        auto slot = channel.get_free_buffer();
        ASSERT_TRUE(slot.valid);
        std::memset(slot.payload, frame + 1, k_frame_bytes);
        channel.deliver_buffer(slot, k_frame_bytes, k_pixel_format, 128, 256, 1, 42);
        // What the stream-channel object answers the client's "get_pending_buffers" with.
        const auto pending = channel.get_pending_buffers();
        ASSERT_EQ(pending.buffer_ready, 1u);
        handed_out.push_back(pending.buffer_id);
        ASSERT_EQ(::write(write_end.get(), &pending.buffer_id, sizeof pending.buffer_id),
                  static_cast<ssize_t>(sizeof pending.buffer_id));
    }
    EXPECT_EQ(reader.wait(std::chrono::seconds(30)), 0);
    for (const auto id : handed_out)
        EXPECT_FALSE(channel.queue_free_buffer(id));
}

// How many of the channel's objects a member of the shared group with the
// given user id can open; -1 when it cannot become that user.
int openable_stream_objects(uid_t uid, const gds_ipc_interface::stream_channel_shm_info& info)
{
    const gid_t group = gds_helper::shared_object_group();
    if (::setgroups(1, &group) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        return -1;
    int opened = gds_helper::named_semaphore::open(info.semaphore_name).has_value() ? 1 : 0;
    for (const auto& name : info.block_names)
        opened += gds_helper::shm_block::open(name).has_value() ? 1 : 0;
    return opened;
}

// A stream opened for one client's user: that user opens its slots and
// semaphore, another member of the group opens none of them.
TEST(StreamChannelClientUser, OnlyTheClientsUserOpensItsSlotsAndSemaphore)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming other users needs root";
    constexpr uid_t client_uid = 4243;
    constexpr uid_t other_uid = 4244;
    gds_service::shm_stream_channel channel(unique_device_id());
    ASSERT_FALSE(channel.stream_open({4096, 3, 3}, client_uid));
    const auto info = *channel.open_info();
    test_support::child_process client([&] { return openable_stream_objects(client_uid, info); });
    test_support::child_process other([&] { return openable_stream_objects(other_uid, info); });
    EXPECT_EQ(client.wait(std::chrono::seconds(30)), 4);
    EXPECT_EQ(other.wait(std::chrono::seconds(30)), 0);
    channel.stream_close();
}

// The same from the first moment on: another member of the group who
// watches /dev/shm and opens every new slot and semaphore the moment it
// appears gets none of them while streams for a client's user open.
TEST(StreamChannelClientUser, NoOtherMemberOfTheGroupOpensASlotWhileItIsMade)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the intruder is another user, which only root can become";
    constexpr uid_t client_uid = 4255;
    constexpr uid_t intruder_uid = 4256;
    constexpr int stream_starts = 25;
    constexpr std::uint64_t slots = 6;
    const auto device_id = unique_device_id();
    shm_stream_channel channel(device_id);
    // Forked before anything else of the test runs.
    test_support::shm_intruder intruder(channel.name(), intruder_uid, gds_helper::shared_object_group());
    ASSERT_TRUE(intruder.wait_ready());
    for (int start = 0; start < stream_starts; ++start) {
        ASSERT_FALSE(channel.stream_open({4096, slots, 3}, client_uid)) << "start " << start;
        channel.stream_close();
    }
    const auto tally = intruder.finish();
    ASSERT_TRUE(tally.has_value());
    EXPECT_GE(tally->seen, stream_starts * (slots + 1)) << "the intruder saw every object appear";
    EXPECT_EQ(tally->opened, 0U);
}

// --- A client that shrinks its stream's objects while it streams ---------------

constexpr uid_t k_shrinking_stream_uid = 4293;
constexpr uid_t k_next_stream_uid = 4294;

enum class stream_object { slot, semaphore };

struct stream_shrink_case {
    const char* name;
    stream_object object;
    off_t size;                // the object's new size; a page keeps a slot's header
    bool warns;                // a shrunk slot stops the stream with a warning
};

const stream_shrink_case k_stream_shrink_cases[] = {
    {"SlotToZero", stream_object::slot, 0, true},
    {"SlotToAPage", stream_object::slot, 4096, true},
    {"SemaphoreToZero", stream_object::semaphore, 0, false},
};

bool become_stream_member(uid_t uid)
{
    const gid_t group = gds_helper::shared_object_group();
    return ::setgroups(1, &group) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Pipes both ways between the test, which plays the service, and its client.
struct stream_pipes {
    stream_pipes()
    {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) == 0) {
            to_client_read.reset(ends[0]);
            to_client.reset(ends[1]);
        }
        if (::pipe2(ends.data(), O_CLOEXEC) == 0) {
            from_client.reset(ends[0]);
            from_client_write.reset(ends[1]);
        }
    }
    bool send(std::uint64_t value) const
    {
        return ::write(to_client.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    }
    gds_helper::unique_fd to_client_read, to_client, from_client, from_client_write;
};

// The client: takes one frame as the producer does, then shrinks the object
// it is told (a slot by its id) and reports so.
int shrinking_stream_client(const stream_shrink_case& c, const gds_ipc_interface::stream_channel_shm_info& info,
                            const stream_pipes& pipes)
{
    if (!become_stream_member(k_shrinking_stream_uid))
        return 90;
    auto semaphore = gds_helper::named_semaphore::open(info.semaphore_name);
    if (!semaphore || !semaphore->wait_for(std::chrono::seconds(20)))
        return 10;
    std::uint64_t delivered = 0;
    std::uint64_t target = 0;
    if (!read_exactly(pipes.to_client_read.get(), &delivered, sizeof delivered) ||
        !read_exactly(pipes.to_client_read.get(), &target, sizeof target) || delivered >= info.block_names.size() ||
        target >= info.block_names.size())
        return 20;
    auto slot = gds_helper::shm_block::open(info.block_names[delivered]);
    if (!slot || read_le<std::uint64_t>(slot->data(), 16) != 0)
        return 30;
    const std::string path = c.object == stream_object::semaphore
                                 ? "/dev/shm/sem." + info.semaphore_name.substr(1)
                                 : "/dev/shm" + info.block_names[target];
    const gds_helper::unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_size <= c.size || ::ftruncate(fd.get(), c.size) != 0)
        return 40;
    const char done = '.';
    return ::write(pipes.from_client_write.get(), &done, 1) == 1 ? 0 : 50;
}

// Fills the slot as the capture does and delivers it.
void deliver_frame(shm_stream_channel& channel, const shm_stream_channel::frame_slot& slot, int frame)
{
    std::memset(slot.payload, frame + 1, k_frame_bytes);
    channel.deliver_buffer(slot, k_frame_bytes, k_pixel_format, 128, 256, 1, 42);
}

class StreamChannelShrunkByItsClient : public ::testing::TestWithParam<stream_shrink_case> {};

// The process that writes the frames lives on; a shrunk slot stops that
// stream alone, with one warning naming the client's user; the next client's
// stream on the same channel delivers every frame.
TEST_P(StreamChannelShrunkByItsClient, StopsOnlyThatStreamAndTheNextClientStreams)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client is another member of the group, which only root can become";
    const auto& c = GetParam();
    test_support::log_capture logs;
    shm_stream_channel channel(unique_device_id());
    ASSERT_FALSE(channel.stream_open({k_frame_bytes, 6, 3}, k_shrinking_stream_uid));
    const auto info = channel.open_info().value();
    const stream_pipes pipes;
    test_support::child_process client([&] { return shrinking_stream_client(c, info, pipes); });

    const auto first = channel.get_free_buffer();
    ASSERT_TRUE(first.valid);
    deliver_frame(channel, first, 0);
    const auto pending = channel.get_pending_buffers();
    ASSERT_EQ(pending.buffer_ready, 1u);
    // The capture side holds the next slot while the client shrinks it.
    const auto held = channel.get_free_buffer();
    ASSERT_TRUE(held.valid);
    ASSERT_TRUE(pipes.send(pending.buffer_id) && pipes.send(held.id));
    char done = 0;
    ASSERT_TRUE(read_exactly(pipes.from_client.get(), &done, 1)) << "the client did not shrink its object";
    EXPECT_EQ(client.wait(std::chrono::seconds(30)), 0);

    deliver_frame(channel, held, 1);
    for (int frame = 2; frame < 6; ++frame) {
        const auto slot = channel.get_free_buffer();
        if (!slot.valid)
            break;
        deliver_frame(channel, slot, frame);
    }
    const auto warning = fmt::format("Stream channel '{}': its client (uid {}) shrank a frame slot; the stream "
                                     "delivers no frame until it is closed.",
                                     channel.name(), k_shrinking_stream_uid);
    EXPECT_EQ(logs.count(warning), c.warns ? 1u : 0u);
    if (c.warns) {
        EXPECT_FALSE(channel.get_free_buffer().valid) << "the stream stopped";
    }
    channel.stream_close();

    ASSERT_FALSE(channel.stream_open({k_frame_bytes, 6, 3}, k_next_stream_uid));
    const auto next_info = channel.open_info().value();
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    gds_helper::unique_fd read_end(ends[0]);
    gds_helper::unique_fd write_end(ends[1]);
    test_support::child_process next([&] {
        return become_stream_member(k_next_stream_uid) ? read_frames(next_info, read_end.get()) : 90;
    });
    read_end.reset();
    std::vector<std::uint64_t> handed_out;
    for (int frame = 0; frame < k_frames; ++frame) {
        const auto slot = channel.get_free_buffer();
        ASSERT_TRUE(slot.valid);
        deliver_frame(channel, slot, frame);
        const auto ready = channel.get_pending_buffers();
        ASSERT_EQ(ready.buffer_ready, 1u);
        handed_out.push_back(ready.buffer_id);
        ASSERT_EQ(::write(write_end.get(), &ready.buffer_id, sizeof ready.buffer_id),
                  static_cast<ssize_t>(sizeof ready.buffer_id));
    }
    EXPECT_EQ(next.wait(std::chrono::seconds(30)), 0);
    for (const auto id : handed_out)
        EXPECT_FALSE(channel.queue_free_buffer(id));
    EXPECT_EQ(logs.count(warning), c.warns ? 1u : 0u) << "the next stream is not stopped";
    channel.stream_close();
}

INSTANTIATE_TEST_SUITE_P(Objects, StreamChannelShrunkByItsClient, ::testing::ValuesIn(k_stream_shrink_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

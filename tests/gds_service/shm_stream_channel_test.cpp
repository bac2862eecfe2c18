/*
 * Drives a shared-memory frame channel through both of its ends and checks what each one sees. A
 * slot travels in a circle: get_free_buffer hands it to the capture side, deliver_buffer puts it
 * in the ready queue and posts the semaphore, get_pending_buffers gives it to the client, and
 * queue_free_buffer makes it free again. The fixture opens a channel with six slots and a ready
 * limit of three, and the expected counts in its tests follow from those two numbers. Later tests
 * close the channel under waiting threads, reopen it, and make an open fail by lowering process
 * limits, which the two guard classes put back afterwards.
 */
#include "gds_service/shm_stream_channel.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "gds_helper/throttled_lines.h"
#include "gds_helper/unique_fd.h"
#include "support/log_capture.h"
#include "stream_channel_fixture.h"
#include "support/eventually.h"

namespace {

using test_support::log_capture;

using gds_service::shm_stream_channel;
using namespace gds_service_test;

// Payload capacity of one slot in bytes. With a 4096-byte header a segment is 5096 bytes long, and
// the open test expects exactly that size, not one rounded up to whole pages.
constexpr std::uint64_t k_payload = 1000;

std::error_code invalid_argument()
{
    return std::make_error_code(std::errc::invalid_argument);
}

class StreamChannel : public ::testing::Test {
protected:
    // The values are payload capacity, slot count and ready limit. The returned error code
    // converts to false on success. A fatal failure here makes GoogleTest skip the test body, so
    // the tests may rely on an open channel.
    void SetUp() override { ASSERT_FALSE(channel.stream_open({k_payload, 6, 3})); }

    // Leaves the slot in the capture side's hands until the test delivers it. The check is not
    // fatal, so an invalid slot is still returned after the failure is recorded.
    gds_service::shm_stream_channel::frame_slot take_slot()
    {
        auto slot = channel.get_free_buffer();
        EXPECT_TRUE(slot.valid);
        return slot;
    }

    // Needs an open channel: value() throws when open_info has nothing to report.
    std::string info_semaphore() const { return channel.open_info().value().semaphore_name; }

    // Declared before the channel because members are initialised in declaration order and the
    // channel's constructor reads it. A separate id per test also keeps the /dev/shm entries of
    // different tests apart when they are looked up by name.
    const std::string device_id = unique_device_id();
    shm_stream_channel channel{device_id};
};

// Replacement works byte by byte, so the two UTF-8 bytes of the accented letter become two
// underscores. Each replacement keeps the length, and the cut comes at 64 bytes: 63 letters
// followed by "/yz" keep the slash as an underscore and lose "yz". The static function and the
// name of a constructed channel must agree.
TEST(StreamChannelName, KeepsOnlyNameBytesAndAtMost64)
{
    const struct {
        std::string device_id;
        std::string expected;
    } cases[] = {
        {"usb-0000:00:14.0-1", "usb-0000_00_14.0-1"},
        {"/dev/video0", "_dev_video0"},
        {"a b\tc/../\xC3\xA9", "a_b_c_..___"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {std::string(63, 'x') + "/yz", std::string(63, 'x') + "_"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shm_stream_channel::channel_name(c.device_id), c.expected) << c.device_id;
        EXPECT_EQ(shm_stream_channel(c.device_id).name(), c.expected);
    }
}

TEST_F(StreamChannel, OpenCreatesTheSemaphoreAndOneSegmentPerSlot)
{
    // The larger of the page size and 4096: 4096 on a system with 4 KiB pages, 65536 with 64 KiB
    // pages. The payload therefore starts on a page boundary.
    const auto header_size = std::max<std::uint64_t>(gds_helper::shm_block::page_size(), 4096);
    EXPECT_EQ(channel.header_size(), header_size);
    const std::string prefix = "/" + channel.name();
    EXPECT_EQ(channel.name(), shm_stream_channel::channel_name(device_id));

    const auto info = channel.open_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(is_prefix_and_uuid(info->semaphore_name, prefix + "_semaphore_")) << info->semaphore_name;
    EXPECT_EQ(semaphore_value(info->semaphore_name), 0);
    ASSERT_EQ(info->block_names.size(), 6u);
    std::set<std::string> distinct;
    for (const auto& block_name : info->block_names) {
        EXPECT_TRUE(is_prefix_and_uuid(block_name, prefix + "_shared-mem_")) << block_name;
        distinct.insert(block_name);
        struct stat st{};
        // On Linux a POSIX shared-memory object appears as a file below /dev/shm. The block name
        // already begins with a slash, so plain concatenation gives the path.
        ASSERT_EQ(::stat(("/dev/shm" + block_name).c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), header_size + k_payload);
        // An exact match, so the group must keep its write access whatever the umask is. With a
        // umask of 022, creating the object with mode 0660 alone would give 0640.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
    }
    // The set folds equal names together, so a size of six means that no two slots share a
    // segment.
    EXPECT_EQ(distinct.size(), 6u);
    struct stat st{};
    // glibc keeps a semaphore called "/name" in the file /dev/shm/sem.name, which is why the
    // leading slash is cut off first.
    ASSERT_EQ(::stat(("/dev/shm/sem." + info->semaphore_name.substr(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    auto slot = take_slot();
    EXPECT_EQ(slot.capacity, k_payload);
    EXPECT_EQ(reinterpret_cast<std::byte*>(slot.header) + header_size, slot.payload);
}

TEST_F(StreamChannel, DeliveryWritesTheHeaderThatReadersSee)
{
    auto slot = take_slot();
    std::memset(slot.payload, 0x5A, 900);
    channel.deliver_buffer(slot, 900, 0x02100032, 640, 480, 1, 1'700'000'000'123'456'789);
    EXPECT_EQ(semaphore_value(info_semaphore()), 1);

    const auto pending = channel.get_pending_buffers();
    ASSERT_EQ(pending.buffer_ready, 1u);
    ASSERT_EQ(pending.buffer_id, slot.id);
    // Opens the segment a second time by its published name, as a client would, so the checks
    // below read what is in shared memory and not the capture side's own pointer.
    auto reader = gds_helper::shm_block::open(channel.open_info()->block_names[slot.id]);
    ASSERT_TRUE(reader.has_value());
    const auto bytes = reader->data();
    // Readers find the fields by fixed little-endian offsets, so moving one breaks them. The size
    // stands at 8, the frame id at 16, and the remaining arguments of deliver_buffer at 24, 32,
    // 36, 40 and 60. Bytes 44 to 59 and the rest of the header from 64 on must be zero.
    EXPECT_EQ(read_le<std::uint64_t>(bytes, 0), channel.header_size());
    EXPECT_EQ(read_le<std::uint64_t>(bytes, 8), 900u);
    EXPECT_EQ(read_le<std::uint64_t>(bytes, 16), 0u); // the first frame
    EXPECT_EQ(read_le<std::uint64_t>(bytes, 24), 1'700'000'000'123'456'789u);
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 32), 0x02100032u);
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 36), 640u);
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 40), 480u);
    EXPECT_TRUE(std::all_of(bytes.begin() + 44, bytes.begin() + 60, [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_EQ(read_le<std::uint32_t>(bytes, 60), 1u);
    const auto header_end = bytes.begin() + static_cast<std::ptrdiff_t>(channel.header_size());
    EXPECT_TRUE(std::all_of(bytes.begin() + 64, header_end, [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_TRUE(std::all_of(header_end, header_end + 900, [](std::byte b) { return b == std::byte{0x5A}; }));
}

TEST_F(StreamChannel, ReportedPayloadSizeNeverExceedsTheCapacity)
{
    auto slot = take_slot();
    // One byte more than fits: 1001 is reported as 1000, so a reader that trusts the header stays
    // inside the segment.
    channel.deliver_buffer(slot, k_payload + 1, 1, 1, 1, 1, 0);
    EXPECT_EQ(slot.header->payload_size, k_payload);
}

TEST_F(StreamChannel, UncollectedFramesBeyondTheReadyLimitDropTheOldest)
{
    std::vector<std::uint64_t> ids;
    for (int frame = 0; frame < 4; ++frame)
        ids.push_back(deliver_frame(channel, 10, std::byte(frame)));
    // Four deliveries leave a value of three, because the one that drops a frame does not raise
    // the count. The value thus matches the three frames a reader can still collect.
    EXPECT_EQ(semaphore_value(info_semaphore()), 3);

    // The dropped slot is free again and is the next one handed out, with a new frame id.
    auto reused = take_slot();
    EXPECT_EQ(reused.id, ids[0]);
    // The id is in the header as soon as the slot is handed out, before any delivery. Frames 0 to
    // 3 used up the first four ids and the dropped frame's id 0 is not given out again, so readers
    // can notice the gap.
    EXPECT_EQ(reused.header->frame_id, 4u);

    // The remaining frames come out oldest first. The drop count stays at one through the three
    // calls, so reading it does not reset it.
    for (std::uint64_t frame = 1; frame < 4; ++frame) {
        const auto pending = channel.get_pending_buffers();
        EXPECT_EQ(pending.dropped_count, 1u);
        ASSERT_EQ(pending.buffer_ready, 1u);
        EXPECT_EQ(pending.buffer_id, ids[frame]);
        EXPECT_EQ(channel.open_info().has_value(), true);
    }
    EXPECT_EQ(channel.get_pending_buffers().buffer_ready, 0u);
}

TEST_F(StreamChannel, WithEverySlotTakenTheCaptureSideCountsALostFrame)
{
    // Three frames are collected and not given back, then three more stay in the ready queue. That
    // accounts for the six slots without exceeding the ready limit, so nothing is dropped.
    for (int frame = 0; frame < 3; ++frame) {
        deliver_frame(channel, 10, std::byte{1});
        ASSERT_EQ(channel.get_pending_buffers().buffer_ready, 1u);
    }
    for (int frame = 0; frame < 3; ++frame)
        deliver_frame(channel, 10, std::byte{2});

    // A ready frame is not sacrificed to satisfy this request. The failed call does not count the
    // loss either: the capture side reports it with count_lost_frame, and the total below is one,
    // not two.
    EXPECT_FALSE(channel.get_free_buffer().valid);
    channel.count_lost_frame();
    const auto pending = channel.get_pending_buffers();
    EXPECT_EQ(pending.lost_count, 1u);
    EXPECT_EQ(pending.dropped_count, 0u);
    EXPECT_EQ(pending.buffer_ready, 1u);
}

TEST_F(StreamChannel, EmptyReadyQueueReportsTheCountersOnly)
{
    channel.count_lost_frame();
    channel.count_lost_frame();
    for (int frame = 0; frame < 4; ++frame)
        deliver_frame(channel, 10, std::byte{1});
    for (int frame = 0; frame < 3; ++frame)
        ASSERT_EQ(channel.get_pending_buffers().buffer_ready, 1u);
    const auto pending = channel.get_pending_buffers();
    EXPECT_EQ(pending.lost_count, 2u);
    EXPECT_EQ(pending.dropped_count, 1u);
    EXPECT_EQ(pending.buffer_ready, 0u);
    // Zero is also the id of a real slot, so a caller has to look at buffer_ready before using
    // buffer_id.
    EXPECT_EQ(pending.buffer_id, 0u);
}

TEST_F(StreamChannel, QueueFreeBufferTakesBackOnlySlotsTheClientHolds)
{
    log_capture logs;
    const auto collected = deliver_frame(channel, 10, std::byte{1});
    ASSERT_EQ(channel.get_pending_buffers().buffer_id, collected);
    const auto ready = deliver_frame(channel, 10, std::byte{2});
    const auto in_capture = take_slot().id;
    // Finds the lowest id that is in none of the three other states. Three ids are taken, so the
    // search ends at 3 at the latest, well below the six slots.
    std::uint64_t never_handed_out = 0;
    while (never_handed_out == collected || never_handed_out == ready || never_handed_out == in_capture)
        ++never_handed_out;

    // The order of the last two rows matters: the first return succeeds and frees the slot, which
    // is what makes the second one an error.
    const struct {
        const char* what;
        std::uint64_t id;
        std::error_code result;
    } cases[] = {
        {"id past the slots", 6, invalid_argument()},
        {"huge id", UINT64_MAX, invalid_argument()},
        {"free slot", never_handed_out, invalid_argument()},
        {"ready, not collected", ready, invalid_argument()},
        {"in the capture side's hands", in_capture, invalid_argument()},
        {"collected", collected, {}},
        {"collected, returned twice", collected, invalid_argument()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gds_helper::log::throttled_lines::process().flush();   // each refusal's line in full
        EXPECT_EQ(channel.queue_free_buffer(c.id), c.result);
        if (c.result) {
            EXPECT_EQ(logs.lines().back().text, fmt::format("Invalid buffer-id '{}' while trying to queue buffers.", c.id));
        }
    }
    // The refused ids changed nothing: exactly one more slot than before is free.
    std::set<std::uint64_t> free_ids;
    for (auto slot = channel.get_free_buffer(); slot.valid; slot = channel.get_free_buffer())
        free_ids.insert(slot.id);
    // Six slots less the ready one and the one being captured. Before the successful return only
    // three were free.
    EXPECT_EQ(free_ids.size(), 4u);
    EXPECT_TRUE(free_ids.contains(collected));
    EXPECT_FALSE(free_ids.contains(ready));
    EXPECT_FALSE(free_ids.contains(in_capture));
}

// A stop closes the channel while the client's stream thread may still copy
// a frame; the slot it gives back afterwards is refused as before, but is no
// error of anyone's.
TEST_F(StreamChannel, SlotGivenBackAfterCloseIsRefusedWithADebugLineOnly)
{
    const auto collected = deliver_frame(channel, 10, std::byte{1});
    ASSERT_EQ(channel.get_pending_buffers().buffer_id, collected);
    // The returned error is the same for an open and a closed channel; only the level and the text
    // of the log line differ. Once closed, the id is no longer judged, so 6 gets the same debug
    // line as a slot that did exist. The closed rows come last because the channel is not opened
    // again.
    const struct {
        const char* what;
        bool closed;
        std::uint64_t id;
        spdlog::level::level_enum level;
        std::string text;
    } cases[] = {
        {"open, id past the slots", false, 6, spdlog::level::err,
         "Invalid buffer-id '6' while trying to queue buffers."},
        {"open, huge id", false, UINT64_MAX, spdlog::level::err,
         fmt::format("Invalid buffer-id '{}' while trying to queue buffers.", UINT64_MAX)},
        {"closed, the collected slot", true, collected, spdlog::level::debug,
         fmt::format("Buffer-id '{}' given back after stream channel '{}' closed.", collected, channel.name())},
        {"closed, id past the slots", true, 6, spdlog::level::debug,
         fmt::format("Buffer-id '6' given back after stream channel '{}' closed.", channel.name())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.closed)
            channel.stream_close();
        // Flushed before the capture starts, so that anything the flush itself writes stays out of
        // the exact comparison below.
        gds_helper::log::throttled_lines::process().flush();   // each refusal's line in full
        log_capture logs;
        EXPECT_EQ(channel.queue_free_buffer(c.id), invalid_argument());
        EXPECT_EQ(logs.lines(), (std::vector<log_capture::line>{{c.level, c.text}}));
    }
}

TEST_F(StreamChannel, CloseRemovesEverythingAndLeavesAClosedChannel)
{
    const auto collected = deliver_frame(channel, 10, std::byte{1});
    ASSERT_EQ(channel.get_pending_buffers().buffer_id, collected);
    deliver_frame(channel, 10, std::byte{2});
    // Six segments and one semaphore.
    EXPECT_EQ(dev_shm_entries_with(channel.name()).size(), 7u);

    channel.stream_close();
    EXPECT_TRUE(dev_shm_entries_with(channel.name()).empty());
    EXPECT_FALSE(channel.open_info().has_value());
    EXPECT_FALSE(channel.get_free_buffer().valid);
    // Covers the six former slots, among them the one the client still held at the close, and one
    // id past the end.
    for (std::uint64_t id = 0; id < 7; ++id)
        EXPECT_EQ(channel.queue_free_buffer(id), invalid_argument());
    const auto pending = channel.get_pending_buffers();
    // The second frame was delivered but not collected; closing discards it.
    EXPECT_EQ(pending.buffer_ready, 0u);
    channel.stream_close(); // a second close is harmless
}

// A reader waits on the semaphore with a time-out of its own, far longer
// than the test's bound: only the close can wake it in time.
TEST_F(StreamChannel, CloseWakesAReaderBlockedOnTheSemaphore)
{
    const auto name = channel.open_info()->semaphore_name;
    // A handle of the reader's own. Removing the semaphore's name does not invalidate handles that
    // are already open, so the wait can go on across the close.
    sem_t* reader_handle = ::sem_open(name.c_str(), 0);
    ASSERT_NE(reader_handle, SEM_FAILED);
    std::atomic<bool> woken{false};
    std::jthread reader([&] {
        timespec deadline{};
        ::clock_gettime(CLOCK_REALTIME, &deadline);
        // sem_timedwait takes an absolute CLOCK_REALTIME time. Ten minutes is far beyond the 30
        // seconds allowed below, so a time-out cannot pass for a wake-up.
        deadline.tv_sec += 600;
        // A signal may interrupt the wait without a post; only that case is retried.
        while (::sem_timedwait(reader_handle, &deadline) != 0 && errno == EINTR) {
        }
        woken = true;
    });
    // The reader may not have reached its wait yet. That does no harm, since a post is counted and
    // a later wait returns at once.
    channel.stream_close();
    const bool woke_in_time = test_support::eventually([&] { return woken.load(); }, std::chrono::seconds(30));
    if (!woke_in_time)
        ::sem_post(reader_handle); // lets the reader end so the test can
    reader.join();
    ::sem_close(reader_handle);
    // Checked only after the join and sem_close, because a failed ASSERT leaves the test at once
    // and would skip the clean-up.
    ASSERT_TRUE(woke_in_time);
    // What the woken reader asks next tells it the channel is closed.
    EXPECT_FALSE(channel.open_info().has_value());
    EXPECT_EQ(channel.get_pending_buffers().buffer_ready, 0u);
}

TEST_F(StreamChannel, CloseWaitsForTheSlotTheCaptureSideIsFilling)
{
    // Taken before the thread starts, so the close finds the slot outstanding however the threads
    // are scheduled.
    auto slot = take_slot();
    std::atomic<bool> filled{false};
    std::jthread capture([&] {
        // Gives the close time to start waiting before the payload is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Written while a close is waiting: the segment must still be mapped.
        std::memset(slot.payload, 0x11, slot.capacity);
        // Set before the delivery. A close that returns only after the delivery must therefore see
        // true.
        filled = true;
        channel.deliver_buffer(slot, slot.capacity, 1, 1, 1, 1, 0);
    });
    channel.stream_close();
    EXPECT_TRUE(filled.load()); // the close returned only after the delivery
    EXPECT_TRUE(dev_shm_entries_with(channel.name()).empty());
    EXPECT_EQ(channel.get_pending_buffers().buffer_ready, 0u);
}

TEST_F(StreamChannel, ReopenStartsAgainWithNewNamesFrameIdsAndCounters)
{
    // Opening twice is refused, even with the same parameters, and the first opening stays usable
    // for the steps below.
    EXPECT_EQ(channel.stream_open({k_payload, 6, 3}), std::make_error_code(std::errc::device_or_resource_busy));
    const auto first_names = channel.open_info()->block_names;
    // Five frames against a ready limit of three cause two drops. Together with the lost frame
    // this makes both counters nonzero, so the zeros after the reopen mean something.
    for (int frame = 0; frame < 5; ++frame)
        deliver_frame(channel, 10, std::byte{1});
    channel.count_lost_frame();

    channel.stream_close();
    ASSERT_FALSE(channel.stream_open({k_payload * 2, 2, 1}));
    const auto info = channel.open_info();
    ASSERT_EQ(info->block_names.size(), 2u);
    EXPECT_EQ(std::find(first_names.begin(), first_names.end(), info->block_names[0]), first_names.end());
    const auto pending = channel.get_pending_buffers();
    EXPECT_EQ(pending.lost_count, 0u);
    EXPECT_EQ(pending.dropped_count, 0u);
    auto slot = take_slot();
    EXPECT_EQ(slot.header->frame_id, 0u);
    EXPECT_EQ(slot.capacity, k_payload * 2);
    channel.deliver_buffer(slot, 1, 1, 1, 1, 1, 0);
    deliver_frame(channel, 1, std::byte{1}); // ready limit 1: drops the first
    EXPECT_EQ(channel.get_pending_buffers().dropped_count, 1u);
}

TEST_F(StreamChannel, DeliveryOfASlotNotHandedOutIsIgnored)
{
    log_capture logs;
    auto slot = take_slot();
    auto forged = slot;
    // Another index within the six slots. Only one slot is out, so this one must be free.
    forged.id = (slot.id + 1) % 6; // a free slot
    channel.deliver_buffer(forged, 10, 1, 1, 1, 1, 0);
    forged.id = 99;
    channel.deliver_buffer(forged, 10, 1, 1, 1, 1, 0);
    EXPECT_EQ(channel.get_pending_buffers().buffer_ready, 0u);
    channel.deliver_buffer(slot, 10, 1, 1, 1, 1, 0);
    channel.deliver_buffer(slot, 10, 1, 1, 1, 1, 0); // twice
    EXPECT_EQ(channel.get_pending_buffers().buffer_ready, 1u);
    EXPECT_EQ(channel.get_pending_buffers().buffer_ready, 0u);
    // Four calls to deliver_buffer, one of them accepted, give one post. Collecting the frame did
    // not lower the value: taking the semaphore down is left to the waiting reader.
    EXPECT_EQ(semaphore_value(info_semaphore()), 1);
}

TEST(StreamChannelOpen, InvalidParametersAreRefused)
{
    shm_stream_channel channel(unique_device_id());
    // No slots, no ready limit, and a payload whose total size overflows. With a 4096-byte header,
    // UINT64_MAX - 10 would wrap round to a segment of 4085 bytes, so the sum has to be checked
    // before anything is created.
    for (const auto& params : {shm_stream_channel::open_params{100, 0, 3}, shm_stream_channel::open_params{100, 6, 0},
                               shm_stream_channel::open_params{UINT64_MAX - 10, 6, 3}}) {
        EXPECT_EQ(channel.stream_open(params), invalid_argument());
        EXPECT_FALSE(channel.open_info().has_value());
    }
    EXPECT_TRUE(dev_shm_entries_with(channel.name()).empty());
}

// Leaves exactly `spare` descriptor numbers free below the soft limit while
// it lives, so the next creations run out of descriptors.
class descriptor_squeeze {
public:
    explicit descriptor_squeeze(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        // Fill every hole below the highest open descriptor first.
        for (;;) {
            // open returns the lowest free number, so repeated calls fill the holes from the
            // bottom up.
            gds_helper::unique_fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (fd.get() < 0)
                return;
            const int number = fd.get();
            m_fillers.push_back(std::move(fd));
            if (number > 0 && ::fcntl(number + 1, F_GETFD) == -1 && !has_hole_below(number))
                break;
        }
        const int first_free = m_fillers.back().get() + 1;
        rlimit squeezed = m_saved;
        // The limit is one above the highest number a new descriptor may get. With 0 to 9 in use
        // and a spare of 0 it becomes 10, and the next open fails with EMFILE. Descriptors already
        // open are not affected.
        squeezed.rlim_cur = static_cast<rlim_t>(first_free + spare);
        ::setrlimit(RLIMIT_NOFILE, &squeezed);
    }
    descriptor_squeeze(const descriptor_squeeze&) = delete;
    descriptor_squeeze& operator=(const descriptor_squeeze&) = delete;
    // The body restores the limit first; the fillers are closed after it, when the members are
    // destroyed.
    ~descriptor_squeeze() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    // fcntl with F_GETFD fails for a number that is not open, which tests it without changing
    // anything.
    static bool has_hole_below(int number)
    {
        for (int fd = 0; fd < number; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1)
                return true;
        }
        return false;
    }

    rlimit m_saved{};
    std::vector<gds_helper::unique_fd> m_fillers;
};

// Caps the size of files this process may make (segments included) while it
// lives; the kernel's signal for a refused size is ignored meanwhile.
class file_size_cap {
public:
    explicit file_size_cap(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        // The default action of SIGXFSZ ends the process. With the signal ignored, the call that
        // exceeds the limit fails with EFBIG instead, so this has to happen before the cap is set.
        m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit capped = m_saved;
        // Only the soft limit is lowered. The hard limit stays, which lets a process without
        // privileges raise it again in the destructor.
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    file_size_cap(const file_size_cap&) = delete;
    file_size_cap& operator=(const file_size_cap&) = delete;
    // Undone in the reverse order, so the signal is still ignored until the cap is gone.
    ~file_size_cap()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_old_handler);
    }

private:
    rlimit m_saved{};
    void (*m_old_handler)(int) = nullptr;
};

// Runs one open under a resource squeeze and checks that it failed with
// `expected` after logging a line that starts with log_start, leaving
// nothing behind and the channel usable.
template <class Squeeze>
void expect_open_failure(std::uint64_t payload, std::error_code expected, const std::string& log_start,
                         const std::function<std::unique_ptr<Squeeze>()>& squeeze)
{
    log_capture logs;
    shm_stream_channel channel(unique_device_id());
    std::error_code result;
    {
        // The inner scope ends the squeeze before the checks, which themselves need descriptors
        // and files.
        const auto held = squeeze();
        result = channel.stream_open({payload, 6, 3});
    }
    EXPECT_EQ(result, expected);
    EXPECT_FALSE(channel.open_info().has_value());
    EXPECT_TRUE(dev_shm_entries_with(channel.name()).empty());
    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    // The pattern arrives at run time, hence fmt::runtime. A '{}' in it receives the whole segment
    // size, header included; a pattern without one ignores the argument.
    const auto expected_start = fmt::format(fmt::runtime(log_start), channel.header_size() + payload);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the system's own error text open.
    EXPECT_EQ(lines.back().text.rfind(expected_start, 0), 0u) << lines.back().text;
    EXPECT_FALSE(channel.stream_open({1000, 6, 3}));
}

TEST(StreamChannelOpen, FailingFirstSegmentReleasesTheSemaphore)
{
    // A payload of 2 MiB against a cap of 1 MiB. The small semaphore file still fits, so the open
    // gets past its first step, fails at a segment, and has to take the semaphore away again.
    expect_open_failure<file_size_cap>(2 << 20, std::error_code(EFBIG, std::system_category()),
                                       "Failed to create shared-memory block with size='{}' due to ",
                                       [] { return std::make_unique<file_size_cap>(1 << 20); });
}

// Segments keep no descriptor once mapped, so running out of descriptors
// can only stop the open at its first step: the semaphore.
TEST(StreamChannelOpen, OutOfDescriptorsFailsCleanly)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime checks of memory open pipes, which a process
    // out of descriptors cannot: they would report faults that are not there.
    GTEST_SKIP() << "needs a process that may run out of descriptors";
#endif
    const std::error_code out_of_descriptors(EMFILE, std::system_category());
    // The small payload rules out a size problem, and with no spare descriptor the semaphore is
    // the first thing that cannot be made.
    expect_open_failure<descriptor_squeeze>(1000, out_of_descriptors, "Failed to create shared semaphore due to ",
                                            [] { return std::make_unique<descriptor_squeeze>(0); });
}

} // namespace

// The shared-memory data stream against a scripted stream channel: slots
// and a semaphore made by the test, headers written and posted as the
// service's deliverer does.
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "gds_helper/mapping_guard.h"
#include "gds_shared/shm_software_properties.h"
#include "support/eventually.h"
#include "support/soft_prop_requests.h"
#include "support/thread_names.h"

#include "device_fixture.h"

namespace {

using test_support::eventually;
using test_support::threads_named;

constexpr std::size_t k_stream_buffer_size = 4096;
constexpr std::size_t k_stream_buffers = 5;
constexpr std::uint32_t k_stream_mono8 = 0x01080001;

// How often a shared-memory object of that name is mapped in this process.
std::size_t mapping_count(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.ends_with("/dev/shm" + name);
    return count;
}

class ShmDataStream : public ServiceDeviceFixture {
protected:
    void open_with_slots(std::size_t slot_count, std::size_t slot_size)
    {
        rig = std::make_unique<stream_rig>(slot_count, slot_size);
        ASSERT_TRUE(rig->ready(slot_count));
        {
            std::lock_guard lock(channel.mutex);
            channel.open_info = rig->open_info();
        }
        ASSERT_EQ(open_device(), GenTL::GC_ERR_SUCCESS);
        stream = open_stream();
        ASSERT_TRUE(stream);
        for (std::size_t i = 0; i < k_stream_buffers; ++i) {
            GenTL::BUFFER_HANDLE buffer = nullptr;
            ASSERT_EQ(stream->alloc_and_announce_buffer(k_stream_buffer_size, nullptr, &buffer).code,
                      GenTL::GC_ERR_SUCCESS);
            buffers.push_back(buffer);
        }
        new_buffers = module_event(*stream, GenTL::EVENT_NEW_BUFFER);
        ASSERT_TRUE(new_buffers);
    }

    void queue_all()
    {
        for (auto* buffer : buffers)
            ASSERT_EQ(stream->queue_buffer(buffer).code, GenTL::GC_ERR_SUCCESS);
    }

    GenTL::GC_ERROR start() { return stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE).code; }

    // Starts from a thread of its own named k_starter. A thread the start
    // leaves running names itself, so a thread still called k_starter is one
    // that kept the starter's name, and the stream's own thread is counted
    // by its name apart from the rest of the process.
    static constexpr const char* k_starter = "shm-ds-starter";
    static constexpr const char* k_stream_thread = gds_producer::producer_shm_data_stream::k_thread_name;
    GenTL::GC_ERROR start_on_named_thread()
    {
        GenTL::GC_ERROR result = GenTL::GC_ERR_ERROR;
        std::thread([&] {
            (void)::pthread_setname_np(::pthread_self(), k_starter);
            result = start();
        }).join();
        return result;
    }

    // The next delivered buffer, or null.
    GenTL::BUFFER_HANDLE next_buffer()
    {
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t size = sizeof data;
        if (!new_buffers->get_data(&data, &size, 30000).ok())
            return nullptr;
        return data.BufferHandle;
    }

    template <class T>
    T info(GenTL::BUFFER_HANDLE buffer, GenTL::BUFFER_INFO_CMD command)
    {
        T value{};
        std::size_t size = sizeof value;
        GenTL::INFO_DATATYPE type = 0;
        EXPECT_EQ(stream->get_buffer_info(buffer, command, &type, &value, &size).code, GenTL::GC_ERR_SUCCESS)
            << command;
        return value;
    }

    std::uint64_t stream_counter(GenTL::STREAM_INFO_CMD command)
    {
        std::uint64_t value = 0;
        std::size_t size = sizeof value;
        GenTL::INFO_DATATYPE type = 0;
        EXPECT_EQ(stream->get_info(command, &type, &value, &size).code, GenTL::GC_ERR_SUCCESS) << command;
        return value;
    }

    // Every slot handed out came back once all `count` were handed back.
    ::testing::AssertionResult slots_returned(std::size_t count)
    {
        if (!eventually([&] { return channel.returned_count() >= count; }))
            return ::testing::AssertionFailure() << channel.returned_count() << " of " << count << " slots returned";
        if (!channel.every_slot_returned_once())
            return ::testing::AssertionFailure() << "a slot came back twice or was never handed out";
        return ::testing::AssertionSuccess();
    }

    void deliver(std::size_t id, const gds_shared::shm_frame_header& header, std::uint64_t lost = 0,
                 std::uint64_t dropped = 0)
    {
        rig->write_slot(id, header);
        rig->announce(channel, {lost, dropped, 1, id});
    }

    void TearDown() override
    {
        // The stream goes while the service still answers its close.
        if (stream && dev)
            (void)dev->close_data_stream(*stream);
        stream.reset();
        new_buffers.reset();
        rig.reset();
        ServiceDeviceFixture::TearDown();
    }

    std::unique_ptr<stream_rig> rig;
    std::shared_ptr<gds_producer::producer_shm_data_stream> stream;
    std::vector<GenTL::BUFFER_HANDLE> buffers;
    std::shared_ptr<GenTL::Producer::IEvent> new_buffers;
};

TEST_F(ShmDataStream, DeliveredSlotFillsTheBufferAndItsInformation)
{
    open_with_slots(2, 8192);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    deliver(1, slot_header(2048, 7, k_stream_mono8, 64, 32));
    auto* buffer = next_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_SIZE_FILLED), 2048u);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_DATA_SIZE), 2048u);
    EXPECT_EQ(info<std::uint64_t>(buffer, GenTL::BUFFER_INFO_FRAMEID), 7u);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_WIDTH), 64u);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_HEIGHT), 32u);
    EXPECT_EQ(info<std::uint64_t>(buffer, GenTL::BUFFER_INFO_PIXELFORMAT), k_stream_mono8);
    EXPECT_EQ(info<std::uint64_t>(buffer, GenTL::BUFFER_INFO_TIMESTAMP_NS), 1'000'007u);
    EXPECT_EQ(info<std::uint8_t>(buffer, GenTL::BUFFER_INFO_DATA_LARGER_THAN_BUFFER), 0);
    const auto* base = info<std::byte*>(buffer, GenTL::BUFFER_INFO_BASE);
    const auto expected = numbered_bytes(2048, 1);
    EXPECT_EQ(std::memcmp(base, expected.data(), expected.size()), 0);
    EXPECT_TRUE(slots_returned(1));
    EXPECT_EQ(stream_counter(GenTL::STREAM_INFO_NUM_DELIVERED), 1u);
}

TEST_F(ShmDataStream, PayloadLargerThanTheBufferIsCutToTheBuffer)
{
    open_with_slots(1, 16384);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    deliver(0, slot_header(10000, 1, k_stream_mono8, 100, 100));
    auto* buffer = next_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_SIZE_FILLED), k_stream_buffer_size);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_DATA_SIZE), 10000u);
    const auto* base = info<std::byte*>(buffer, GenTL::BUFFER_INFO_BASE);
    const auto expected = numbered_bytes(k_stream_buffer_size, 1);
    EXPECT_EQ(std::memcmp(base, expected.data(), expected.size()), 0);
    EXPECT_TRUE(slots_returned(1));
}

TEST_F(ShmDataStream, PayloadSizeBeyondTheSlotCopiesOnlyTheSlot)
{
    open_with_slots(1, 4096);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    // The header claims more than the slot holds.
    deliver(0, slot_header(1'000'000, 1));
    auto* buffer = next_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_SIZE_FILLED), 4096u - 64u);
    EXPECT_TRUE(slots_returned(1));
}

TEST_F(ShmDataStream, RawSlotWithPixelFormatZeroIsHandedOverUntransformed)
{
    open_with_slots(1, 8192);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    deliver(0, slot_header(3000, 4, 0, 40, 30));
    auto* buffer = next_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(info<std::uint64_t>(buffer, GenTL::BUFFER_INFO_PIXELFORMAT), 0u);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_SIZE_FILLED), 3000u);
    EXPECT_EQ(info<std::size_t>(buffer, GenTL::BUFFER_INFO_DATA_SIZE), 3000u);
    const auto* base = info<std::byte*>(buffer, GenTL::BUFFER_INFO_BASE);
    const auto expected = numbered_bytes(3000, 1);
    EXPECT_EQ(std::memcmp(base, expected.data(), expected.size()), 0);
    EXPECT_TRUE(slots_returned(1));
}

TEST_F(ShmDataStream, WithoutQueuedBuffersEverySlotGoesBackAndCountsAnUnderrun)
{
    open_with_slots(3, 8192);
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    for (std::size_t id = 0; id < 3; ++id)
        deliver(id, slot_header(100, id));
    EXPECT_TRUE(slots_returned(3));
    EXPECT_TRUE(eventually([&] { return stream_counter(GenTL::STREAM_INFO_NUM_UNDERRUN) == 3; }));
    EXPECT_EQ(stream_counter(GenTL::STREAM_INFO_NUM_DELIVERED), 0u);
}

TEST_F(ShmDataStream, ServiceLossAndDropTotalsBecomeTheStreamCounters)
{
    open_with_slots(2, 8192);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    deliver(0, slot_header(100, 1), 2, 4);
    ASSERT_NE(next_buffer(), nullptr);
    deliver(1, slot_header(100, 2), 5, 6);
    ASSERT_NE(next_buffer(), nullptr);
    EXPECT_EQ(stream_counter(GenTL::STREAM_INFO_NUM_UNDERRUN), 5u);
    EXPECT_EQ(stream->transform_queue_drop_count(), 6u);
    // The packet-loss count is what the stream reports as transmission drops.
    EXPECT_EQ(stream->get_transmission_drop_count(), 0u);
    EXPECT_TRUE(slots_returned(2));
}

TEST_F(ShmDataStream, BlockThatCannotBeOpenedFailsTheStartAndClosesTheChannel)
{
    open_with_slots(2, 8192);
    {
        std::lock_guard lock(channel.mutex);
        channel.open_info->block_names.push_back("/brumo-gp-absent-slot");
    }
    queue_all();
    EXPECT_EQ(start_on_named_thread(), GenTL::GC_ERR_OUT_OF_MEMORY);
    {
        // Once by the failed open, once more by the start's own clean-up.
        std::lock_guard lock(channel.mutex);
        EXPECT_EQ(channel.closes, 2);
    }
    // No stream thread is left waiting on the closed channel.
    EXPECT_TRUE(eventually([&] { return threads_named(k_stream_thread) == 0 && threads_named(k_starter) == 0; }));
    // Only the test's own mapping of each slot is left.
    for (const auto& slot : rig->slots)
        EXPECT_EQ(mapping_count(slot.name()), 1u) << slot.name();
    EXPECT_EQ(dev->locked_due_to_stream_open().load(), false);
}

TEST_F(ShmDataStream, BadIdsAndBadPayloadOffsetsHandTheSlotBack)
{
    open_with_slots(2, 4096);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    rig->announce(channel, {0, 0, 1, 99});
    auto below = slot_header(100, 1);
    below.payload_offset = 10;
    deliver(0, below);
    auto beyond = slot_header(100, 2);
    beyond.payload_offset = 4096;
    deliver(1, beyond);
    EXPECT_TRUE(slots_returned(3));
    // No buffer was lost on the way: all of them take frames again.
    for (std::uint64_t frame = 10; frame < 10 + k_stream_buffers; ++frame) {
        deliver(frame % 2, slot_header(100, frame));
        auto* buffer = next_buffer();
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(info<std::uint64_t>(buffer, GenTL::BUFFER_INFO_FRAMEID), frame);
    }
    EXPECT_EQ(stream_counter(GenTL::STREAM_INFO_NUM_DELIVERED), k_stream_buffers);
    EXPECT_TRUE(slots_returned(3 + k_stream_buffers));
}

// The stream's thread is ours even when a consumer's thread that blocks
// every signal starts it: a slot shrunk under it breaks that slot's frame,
// which goes back, and the stream goes on, as on any other thread. In a
// child, which the fault would end otherwise.
TEST_F(ShmDataStream, AShrunkSlotEndsNoProcessWhenAThreadBlockingEverySignalStartedTheStream)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [&] {
        open_with_slots(2, 8192);
        queue_all();
        if (HasFatalFailure())
            end_child(80);
        GenTL::GC_ERROR started = GenTL::GC_ERR_ERROR;
        std::thread([&] {
            block_every_signal_of_this_thread();
            started = start();
        }).join();
        if (started != GenTL::GC_ERR_SUCCESS || !shrink_to_nothing(rig->slots[0].name()))
            end_child(81);
        const auto broken_before = gds_helper::mapping_guard::broken_count();
        rig->announce(channel, {0, 0, 1, 0});
        if (!slots_returned(1))
            end_child(82);
        if (gds_helper::mapping_guard::broken_count() != broken_before + 1)
            end_child(83);
        deliver(1, slot_header(100, 7));
        auto* buffer = next_buffer();
        if (buffer == nullptr || info<std::uint64_t>(buffer, GenTL::BUFFER_INFO_FRAMEID) != 7)
            end_child(84);
        end_child(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ShmDataStream, StopWhileTheThreadWaitsIsPromptAndLeavesNoThread)
{
    open_with_slots(2, 8192);
    queue_all();
    ASSERT_EQ(start_on_named_thread(), GenTL::GC_ERR_SUCCESS);
    // The stream thread waits for the first post, under its own name (a
    // stream thread of an earlier test may still be listed for a moment).
    EXPECT_TRUE(eventually([&] { return threads_named(k_stream_thread) == 1; }));
    EXPECT_TRUE(eventually([&] { return threads_named(k_starter) == 0; }))
        << "the stream thread kept the name of the thread that started it";
    ASSERT_EQ(stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT).code, GenTL::GC_ERR_SUCCESS);
    // The stop joins the thread; the system may list it a moment longer.
    EXPECT_TRUE(eventually([&] { return threads_named(k_stream_thread) == 0; }));
    std::lock_guard lock(channel.mutex);
    EXPECT_EQ(channel.closes, 1);
}

TEST_F(ShmDataStream, RestartBeginsWithFreshCounters)
{
    open_with_slots(2, 8192);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    deliver(0, slot_header(100, 1), 3, 4);
    ASSERT_NE(next_buffer(), nullptr);
    EXPECT_EQ(stream_counter(GenTL::STREAM_INFO_NUM_UNDERRUN), 3u);
    EXPECT_EQ(stream->transform_queue_drop_count(), 4u);
    ASSERT_EQ(stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT).code, GenTL::GC_ERR_SUCCESS);
    {
        // A new channel counts from zero again.
        std::lock_guard lock(channel.mutex);
        channel.lost_total = 0;
        channel.dropped_total = 0;
    }
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    EXPECT_EQ(stream_counter(GenTL::STREAM_INFO_NUM_UNDERRUN), 0u);
    EXPECT_EQ(stream->transform_queue_drop_count(), 0u);
    deliver(1, slot_header(100, 2), 1, 2);
    ASSERT_NE(next_buffer(), nullptr);
    EXPECT_EQ(stream_counter(GenTL::STREAM_INFO_NUM_UNDERRUN), 1u);
    EXPECT_EQ(stream->transform_queue_drop_count(), 2u);
    EXPECT_TRUE(slots_returned(2));
}

// The step on the stream thread: a frame darker than the target asks the
// service for a longer exposure through the block and wakes it once.
TEST_F(ShmDataStream, AutoExposureRequestGoesIntoTheBlockWithOneWakeUp)
{
    auto props = gds_helper::shm_block::create(gds_shared::k_software_property_block_size, unique_shm_name("props"));
    ASSERT_TRUE(props.has_value());
    auto* block = gds_shared::init_software_properties(props->data());
    ASSERT_NE(block, nullptr);
    block->exposure_auto = 1;
    block->exposure_time = 1000.0f;
    block->exposure_auto_upper_limit_auto = 0;
    block->exposure_auto_upper_limit = 30000.0f;
    block->exposure_auto_reference = 250;
    {
        std::lock_guard lock(device.mutex);
        device.info.software_properties_block_name = props->name();
    }
    open_with_slots(1, 8192);
    ASSERT_NE(dev->software_properties_block(), nullptr);
    queue_all();
    ASSERT_EQ(start(), GenTL::GC_ERR_SUCCESS);
    deliver(0, slot_header(2048, 7, k_stream_mono8, 64, 32));
    ASSERT_NE(next_buffer(), nullptr);
    EXPECT_TRUE(eventually([&] { return device.auto_value_wakeup_count() >= 1; }));
    const double request = test_support::waiting_float(block->exposure_time_request);
    EXPECT_GT(request, 1000.0);
    EXPECT_LE(request, 30000.0);
    EXPECT_FALSE(test_support::word_waits(block->gain_request));
    EXPECT_TRUE(slots_returned(1));
    EXPECT_EQ(device.auto_value_wakeup_count(), 1);
}

} // namespace

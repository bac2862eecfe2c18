#include "gentl_producer/DataStreamImpl.h"

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_fixture.h"
#include "support/eventually.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using ds_support::stream_harness;
using namespace std::chrono_literals;

constexpr std::size_t dsc_buffers = 8;

// Races two operations `rounds` times, each on a thread of its own that
// serves every round: a barrier lets both go at once, and `check` runs on the
// test's thread once both are done; `prepare` runs before each round. Making
// two threads per round would cost far more than the races themselves.
template <class Prepare, class First, class Second, class Check>
void race_rounds(int rounds, Prepare prepare, First first, Second second, Check check)
{
    std::barrier sync(3);
    bool stop = false; // written before a barrier phase, read after it
    const auto serve = [&](auto& operation) {
        for (;;) {
            sync.arrive_and_wait();
            if (stop)
                return;
            operation();
            sync.arrive_and_wait();
        }
    };
    std::jthread first_thread([&] { serve(first); });
    std::jthread second_thread([&] { serve(second); });
    for (int round = 0; round < rounds; ++round) {
        prepare();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        check(round);
        if (::testing::Test::HasFatalFailure())
            break;
    }
    stop = true;
    sync.arrive_and_wait();
}

// Consumer threads that take filled buffers, check them and queue them again
// until told to finish.
class dsc_consumers {
public:
    dsc_consumers(stream_harness& h, int count) : m_h(h)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] { run(); });
    }

    ~dsc_consumers() { finish(); }

    void finish()
    {
        m_done = true;
        for (auto& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }

    std::uint64_t received() const { return m_received; }
    std::uint64_t failures() const { return m_failures; }
    std::size_t distinct_frames()
    {
        std::lock_guard lock(m_mutex);
        return m_frame_ids.size();
    }

private:
    void run()
    {
        while (!m_done) {
            EVENT_NEW_BUFFER_DATA data{};
            std::size_t size = sizeof(data);
            const auto result = m_h.event->get_data(&data, &size, 20);
            if (result.code == GC_ERR_TIMEOUT)
                continue;
            if (!result.ok() || !check(data.BufferHandle)) {
                ++m_failures;
                continue;
            }
            ++m_received;
            if (!m_h.stream->queue_buffer(data.BufferHandle).ok())
                ++m_failures;
        }
    }

    // The buffer holds the frame its id names, and no frame arrives twice.
    bool check(BUFFER_HANDLE buffer)
    {
        INFO_DATATYPE type = 0;
        std::uint64_t frame_id = 0;
        void* base = nullptr;
        std::size_t size = 8;
        if (!m_h.stream->get_buffer_info(buffer, BUFFER_INFO_FRAMEID, &type, &frame_id, &size).ok())
            return false;
        size = 8;
        if (!m_h.stream->get_buffer_info(buffer, BUFFER_INFO_BASE, &type, &base, &size).ok())
            return false;
        const auto* bytes = static_cast<const std::uint8_t*>(base);
        const std::size_t last = ds_support::test_stream::k_payload_size - 1;
        if (bytes[0] != ds_support::frame_byte(frame_id, 0) || bytes[last] != ds_support::frame_byte(frame_id, last))
            return false;
        std::lock_guard lock(m_mutex);
        return m_frame_ids.insert(frame_id).second;
    }

    stream_harness& m_h;
    std::atomic<bool> m_done{false};
    std::atomic<std::uint64_t> m_received{0};
    std::atomic<std::uint64_t> m_failures{0};
    std::mutex m_mutex;
    std::set<std::uint64_t> m_frame_ids;
    std::vector<std::thread> m_threads;
};

// Every buffer is announced, queued or waiting for the consumer; none is
// held by the stopped filler.
void dsc_expect_all_accounted(stream_harness& h)
{
    std::size_t in_place = 0;
    for (std::uint32_t i = 0; i < dsc_buffers; ++i) {
        BUFFER_HANDLE buffer = nullptr;
        ASSERT_TRUE(h.stream->get_buffer_id(i, &buffer).ok());
        EXPECT_EQ(h.buffer_number(buffer, BUFFER_INFO_IS_ACQUIRING), 0u);
        in_place += h.buffer_number(buffer, BUFFER_INFO_IS_QUEUED) == 0 ? 1 : 0;
    }
    const auto queued = h.stream_number(STREAM_INFO_NUM_QUEUED);
    const auto awaiting = h.stream_number(STREAM_INFO_NUM_AWAIT_DELIVERY);
    EXPECT_EQ(in_place + queued + awaiting, dsc_buffers);
}

TEST(StreamConcurrency, AFillerAndTwoConsumersPassThousandsOfFramesAndAStopInBetween)
{
    constexpr std::uint64_t frames = 3000;
    stream_harness h;
    h.stream->threaded = true;
    h.register_new_buffer();
    for (auto buffer : h.announce_many(dsc_buffers))
        h.queue(buffer);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    dsc_consumers consumers(h, 2);

    // A stop while frames flow: the filler ends holding nothing.
    ASSERT_TRUE(test_support::eventually([&] { return consumers.received() >= frames / 2; }));
    ASSERT_TRUE(h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT).ok());
    const auto delivered_first = h.stream_number(STREAM_INFO_NUM_DELIVERED);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());

    ASSERT_TRUE(test_support::eventually([&] { return consumers.received() >= frames; }));
    ASSERT_TRUE(h.stream->stop_acquisition(ACQ_STOP_FLAGS_KILL).ok());
    consumers.finish();

    EXPECT_EQ(consumers.failures(), 0u);
    const auto delivered = delivered_first + h.stream_number(STREAM_INFO_NUM_DELIVERED);
    const auto awaiting = h.stream_number(STREAM_INFO_NUM_AWAIT_DELIVERY);
    // Each frame reached exactly one consumer, or still waits for one.
    EXPECT_EQ(consumers.received() + awaiting, delivered);
    EXPECT_EQ(consumers.distinct_frames(), consumers.received());
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_STARTED), delivered);
    dsc_expect_all_accounted(h);
}

TEST(StreamConcurrency, TwoThreadsQueueingOneBufferQueueItOnce)
{
    stream_harness h;
    const auto buffer = h.announce();
    std::atomic<int> queued{0};
    std::atomic<int> refused{0};
    const auto queue = [&] {
        const auto result = h.stream->queue_buffer(buffer);
        if (result.ok())
            ++queued;
        else if (result.code == GC_ERR_RESOURCE_IN_USE && result.message == "hBuffer is in input queue")
            ++refused;
    };
    race_rounds(
        200,
        [&] {
            queued = 0;
            refused = 0;
        },
        queue, queue,
        [&](int round) {
            ASSERT_EQ(queued.load(), 1) << round;
            ASSERT_EQ(refused.load(), 1) << round;
            ASSERT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), 1u);
            ASSERT_TRUE(h.stream->flush_queue(ACQ_QUEUE_ALL_DISCARD).ok());
        });
}

TEST(StreamConcurrency, RevokeRacingAQueueLeavesNoDanglingBuffer)
{
    stream_harness h;
    BUFFER_HANDLE buffer = nullptr;
    race_rounds(
        200, [&] { buffer = h.announce(64); }, [&] { (void)h.stream->queue_buffer(buffer); },
        [&] { (void)h.stream->revoke_buffer(buffer, nullptr, nullptr); },
        [&](int) {
            // Either the buffer was revoked before it could be queued, or it is
            // queued and still announced; the input pool never holds a revoked one.
            EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), h.stream_number(STREAM_INFO_NUM_ANNOUNCED));
            ASSERT_TRUE(h.stream->flush_queue(ACQ_QUEUE_ALL_DISCARD).ok());
            (void)h.stream->revoke_buffer(buffer, nullptr, nullptr);
        });
}

TEST(StreamConcurrency, ConcurrentStartsStartTheFillerOnce)
{
    stream_harness h;
    h.announce_many(5);
    std::atomic<int> started{0};
    const auto start = [&] {
        if (h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok())
            ++started;
    };
    race_rounds(
        100, [&] { started = 0; }, start, start,
        [&](int round) {
            ASSERT_EQ(started.load(), 1) << round;
            ASSERT_TRUE(h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT).ok());
        });
    EXPECT_EQ(h.stream->starts.load(), 100);
    EXPECT_EQ(h.stream->stops.load(), 100);
}

} // namespace

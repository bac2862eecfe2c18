// A filler giving buffers back to the input pool (return_buffer_to_input,
// which holds no stream lock) while a consumer queues buffers (queue_buffer,
// DSQueueBuffer's path, which holds the operation mutex): both push onto the
// same pool, so each push must hold the pool's own mutex. ThreadSanitizer
// reports the two pushes as a race when it does not; without it, a lost or
// doubled entry shows in the counts.
#include "gentl_producer/DataStreamImpl.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_fixture.h"
#include "support/eventually.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using ds_support::stream_harness;

constexpr int iprc_rounds = 20;
constexpr std::size_t iprc_cycled_buffers = 4;     // queued before each round; the filler cycles them
constexpr std::size_t iprc_consumer_buffers = 200; // queued by the consumer in each round
constexpr std::uint64_t iprc_min_returns = 200;    // the filler gives back at least this many per round
constexpr std::uint64_t iprc_max_attempts = 2'000'000;

// Every announced buffer waits in the input pool: queued, not held by the filler.
void iprc_expect_all_in_pool(stream_harness& h, const std::vector<BUFFER_HANDLE>& buffers)
{
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), buffers.size());
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_ANNOUNCED), buffers.size());
    std::size_t out_of_pool = 0;
    for (auto buffer : buffers)
        out_of_pool += h.buffer_number(buffer, BUFFER_INFO_IS_QUEUED) == 1
                               && h.buffer_number(buffer, BUFFER_INFO_IS_ACQUIRING) == 0
                           ? 0
                           : 1;
    EXPECT_EQ(out_of_pool, 0u) << "buffers not waiting in the input pool";
}

// Draining the pool hands out every buffer exactly once and nothing more;
// the drained buffers go back afterwards.
void iprc_expect_each_once_in_pool(stream_harness& h, const std::vector<BUFFER_HANDLE>& buffers)
{
    std::vector<Buffer*> drained;
    std::map<BUFFER_HANDLE, int> times;
    for (std::size_t i = 0; i <= buffers.size(); ++i) {
        Buffer* buffer = h.stream->take_one();
        if (buffer == nullptr)
            break;
        drained.push_back(buffer);
        ++times[buffer->handle()];
    }
    EXPECT_EQ(drained.size(), buffers.size());
    EXPECT_EQ(times.size(), buffers.size());
    std::size_t not_once = 0;
    for (auto buffer : buffers)
        not_once += times[buffer] == 1 ? 0 : 1;
    EXPECT_EQ(not_once, 0u) << "buffers not handed out exactly once";
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), 0u);
    for (Buffer* buffer : drained)
        h.stream->return_buffer_to_input(buffer);
}

TEST(InputPoolReturnConcurrency, FillerReturnsWhileAConsumerQueuesAndEveryBufferIsQueuedOnce)
{
    stream_harness h;
    const auto cycled = h.announce_many(iprc_cycled_buffers);
    const auto fresh = h.announce_many(iprc_consumer_buffers);
    std::vector<BUFFER_HANDLE> all = cycled;
    all.insert(all.end(), fresh.begin(), fresh.end());

    for (int round = 0; round < iprc_rounds; ++round) {
        SCOPED_TRACE(round);
        for (auto buffer : cycled)
            h.queue(buffer);

        std::latch go(2);
        std::atomic<bool> consumer_done{false};
        std::atomic<std::uint64_t> returns{0};
        std::atomic<std::uint64_t> queue_failures{0};
        std::atomic<bool> filler_seen{false};

        // The filler: takes a queued buffer as for a frame it then cannot
        // use and gives it back unfilled; a take fails while the consumer
        // holds the stream.
        std::thread filler([&] {
            go.arrive_and_wait();
            for (std::uint64_t attempt = 0;
                 attempt < iprc_max_attempts && (returns.load() < iprc_min_returns || !consumer_done.load());
                 ++attempt) {
                Buffer* buffer = h.stream->take_one();
                if (buffer == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                h.stream->return_buffer_to_input(buffer);
                ++returns;
            }
        });
        // The consumer: once the filler is busy, queues every fresh buffer,
        // one DSQueueBuffer each.
        std::thread consumer([&] {
            go.arrive_and_wait();
            filler_seen = test_support::eventually([&] { return returns.load() > 0; });
            for (auto buffer : fresh)
                if (!h.stream->queue_buffer(buffer).ok())
                    ++queue_failures;
            consumer_done = true;
        });
        consumer.join();
        filler.join();

        EXPECT_TRUE(filler_seen.load());
        EXPECT_EQ(queue_failures.load(), 0u);
        EXPECT_GE(returns.load(), iprc_min_returns);
        iprc_expect_all_in_pool(h, all);
        iprc_expect_each_once_in_pool(h, all);
        iprc_expect_all_in_pool(h, all);
        if (::testing::Test::HasFailure())
            return;
        // Every buffer announced again for the next round.
        ASSERT_TRUE(h.stream->flush_queue(ACQ_QUEUE_ALL_DISCARD).ok());
        ASSERT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), 0u);
    }
}

} // namespace

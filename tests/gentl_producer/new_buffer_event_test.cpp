/*
 * Exercises the new-buffer event of a stream: waiting for data, decoding that data, querying
 * counters, flushing, killing and closing. Most tests start with deliver(), which registers the
 * event, announces buffers, queues some, starts acquisition and hands them over one by one, so the
 * test body plays the consumer on h.event. Two tables drive the parameterised tests, one for
 * sequences of get_data calls and one for get_info commands. The event must be registered before
 * h.event is used, and a buffer must be queued before deliver_one can deliver it.
 */
#include "gentl_producer/NewBufferEvent.h"

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gentl_producer/HandleMap.h"
#include "stream_fixture.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using ds_support::stream_harness;

// A stream with the new-buffer event registered and five buffers announced,
// of which `delivered` are filled and wait for the consumer.
class NewBufferFixture : public ::testing::Test {
protected:
    // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, not
    // the calling test. The count must not exceed five, since buffers is indexed without a check.
    // With zero, acquisition still starts and the output queue stays empty.
    void deliver(std::size_t delivered)
    {
        h.register_new_buffer();
        buffers = h.announce_many(5);
        for (std::size_t i = 0; i < delivered; ++i)
            h.queue(buffers[i]);
        ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
        // Filled in reverse queue order; deliver in queue order for the test's sake.
        for (std::size_t i = 0; i < delivered; ++i)
            ASSERT_TRUE(h.stream->deliver_one());
    }

    stream_harness h;
    std::vector<BUFFER_HANDLE> buffers;
};

// One row describes the state before the first call, the arguments reused for each get_data call,
// and the outcome. Only the last call's message is compared, and left_in_queue is read after all
// calls.
struct nbe_wait_case {
    const char* name;
    std::size_t delivered;
    int kills;
    std::uint64_t timeout;
    std::size_t size;
    bool null_buffer;
    std::vector<GC_ERROR> codes; // one get_data per code, in order
    const char* last_message;
    std::size_t left_in_queue;
};

// With two kills and one buffer waiting, the calls give abort, abort, success: kills are counted
// rather than merged, and they go ahead of data. The failing size and null rows leave the count at
// 1, so a rejected call must not consume the buffer. In the last row 9223372036854 ms still fits
// in 64-bit nanoseconds, but adding the current clock time to it may not.
const nbe_wait_case k_nbe_wait_cases[] = {
    {"zero_timeout_on_empty_queue", 0, 0, 0, 16, false, {GC_ERR_TIMEOUT}, "Timeout elapsed while waiting for event",
     0},
    {"zero_timeout_with_a_buffer_waiting", 1, 0, 0, 16, false, {GC_ERR_SUCCESS}, "", 0},
    {"two_kills_then_data", 1, 2, 0, 16, false, {GC_ERR_ABORT, GC_ERR_ABORT, GC_ERR_SUCCESS}, "", 0},
    {"two_kills_then_a_normal_wait", 0, 2, 0, 16, false, {GC_ERR_ABORT, GC_ERR_ABORT, GC_ERR_TIMEOUT},
     "Timeout elapsed while waiting for event", 0},
    {"too_small", 1, 0, 0, 15, false, {GC_ERR_BUFFER_TOO_SMALL}, "Buffer too small, expected 16 bytes (15 provided)",
     1},
    {"null_buffer_takes_nothing", 1, 0, 0, 16, true, {GC_ERR_INVALID_PARAMETER}, "pBuffer == nullptr", 1},
    {"overflowing_deadline_keeps_a_pending_kill", 0, 1, GENTL_INFINITE - 1, 16, false, {GC_ERR_ABORT}, "", 0},
    {"deadline_beyond_the_clock_range_still_delivers", 1, 0,
     std::uint64_t(std::numeric_limits<std::int64_t>::max()) / 1000000, 16, false, {GC_ERR_SUCCESS}, "", 0},
};

class NewBufferWait : public NewBufferFixture, public ::testing::WithParamInterface<nbe_wait_case> {};

TEST_P(NewBufferWait, AnswersEachCallInOrder)
{
    const auto& row = GetParam();
    deliver(row.delivered);
    for (int i = 0; i < row.kills; ++i)
        ASSERT_TRUE(h.event->kill().ok());
    Error result;
    for (auto code : row.codes) {
        EVENT_NEW_BUFFER_DATA data{};
        // Reset on each pass because get_data also writes the size back.
        std::size_t size = row.size;
        result = h.event->get_data(row.null_buffer ? nullptr : &data, &size, row.timeout);
        EXPECT_EQ(result.code, code);
        if (result.ok()) {
            EXPECT_EQ(size, 16u);
            // Rows that expect success deliver one buffer, so the index is 0. With nothing
            // delivered the subtraction would wrap around, so a new success row needs a delivery.
            EXPECT_EQ(data.BufferHandle, buffers[row.delivered - 1]);
        }
    }
    // After a success or a kill the expected message is empty, so text left from an earlier error
    // would fail here.
    EXPECT_EQ(result.message, row.last_message);
    EXPECT_EQ(h.event_number(EVENT_NUM_IN_QUEUE), row.left_in_queue);
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, NewBufferWait, ::testing::ValuesIn(k_nbe_wait_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NewBufferFixture, DataInfoAnswersHandleUserPointerAndNumber)
{
    h.register_new_buffer();
    int user = 0;
    const auto buffer = h.announce(64, &user);
    // Built by hand with no delivery, which shows that get_data_info works from the bytes passed
    // in and needs no acquisition.
    const EVENT_NEW_BUFFER_DATA data{buffer, &user};
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    void* pointer = nullptr;
    // Carried through the calls below as capacity and result. It stays valid because the pointers
    // and the 64-bit number are all 8 bytes here.
    std::size_t size = sizeof(pointer);
    ASSERT_TRUE(h.event->get_data_info(&data, sizeof(data), EVENT_DATA_ID, &type, &pointer, &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_PTR);
    EXPECT_EQ(pointer, buffer);
    ASSERT_TRUE(h.event->get_data_info(&data, sizeof(data), EVENT_DATA_VALUE, &type, &pointer, &size).ok());
    EXPECT_EQ(pointer, &user);
    std::uint64_t number = 0;
    ASSERT_TRUE(h.event->get_data_info(&data, sizeof(data), EVENT_DATA_NUMID, &type, &number, &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_UINT64);
    EXPECT_EQ(number, reinterpret_cast<std::uintptr_t>(buffer));

    // From here each call spoils one argument and keeps the others valid, so the message
    // identifies the check that fired. 15 is one byte short of the two-pointer structure.
    EXPECT_EQ(h.event->get_data_info(&data, 15, EVENT_DATA_ID, &type, &pointer, &size).message,
              "iInSize too small. Expected 16 bytes.");
    EXPECT_EQ(h.event->get_data_info(nullptr, 16, EVENT_DATA_ID, &type, &pointer, &size).message,
              "pInBuffer == nullptr");
    EXPECT_EQ(h.event->get_data_info(&data, 16, EVENT_DATA_ID, nullptr, &pointer, &size).message,
              "piType == nullptr");
    EXPECT_EQ(h.event->get_data_info(&data, 16, EVENT_DATA_ID, &type, &pointer, nullptr).message,
              "piOutSize == nullptr");
    EXPECT_EQ(h.event->get_data_info(&data, 16, 3, &type, &pointer, &size).code, GC_ERR_NOT_IMPLEMENTED);
}

struct nbe_info_case {
    const char* name;
    EVENT_INFO_CMD command;
    GC_ERROR code;
    INFO_DATATYPE type;
    std::uint64_t value;
};

// After two deliveries, one taken by the consumer.
const nbe_info_case k_nbe_info_cases[] = {
    {"event_type", EVENT_EVENT_TYPE, GC_ERR_SUCCESS, INFO_DATATYPE_INT32, EVENT_NEW_BUFFER},
    {"num_in_queue", EVENT_NUM_IN_QUEUE, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 1},
    {"num_fired", EVENT_NUM_FIRED, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 2},
    {"size_max", EVENT_SIZE_MAX, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 16},
    {"info_data_size_max", EVENT_INFO_DATA_SIZE_MAX, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 8},
    {"unknown", EVENT_INFO_CUSTOM_ID, GC_ERR_NOT_IMPLEMENTED, INFO_DATATYPE_UNKNOWN, 0},
};

class NewBufferInfo : public NewBufferFixture, public ::testing::WithParamInterface<nbe_info_case> {};

TEST_P(NewBufferInfo, AnswersTheCommandAndItsSize)
{
    const auto& row = GetParam();
    deliver(2);
    // Two deliveries minus this one leave 1 in the queue, while the fired count stays at 2.
    ASSERT_NE(h.take(), nullptr);
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t size = 0;
    // A null output buffer asks only for the type and the required size, which the second call
    // then uses as its capacity.
    auto result = h.event->get_info(row.command, &type, nullptr, &size);
    ASSERT_EQ(result.code, row.code);
    if (!result.ok())
        return;
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(size, row.type == INFO_DATATYPE_INT32 ? 4u : 8u);
    // Zeroed first because the INT32 answer fills only 4 of the 8 bytes; the rest must be 0 for
    // the comparison to hold.
    std::uint64_t value = 0;
    ASSERT_TRUE(h.event->get_info(row.command, &type, &value, &size).ok());
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(h.event->get_info(row.command, nullptr, &value, &size).message, "piType == nullptr");
    EXPECT_EQ(h.event->get_info(row.command, &type, &value, nullptr).message, "piSize == nullptr");
}

INSTANTIATE_TEST_SUITE_P(Table, NewBufferInfo, ::testing::ValuesIn(k_nbe_info_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NewBufferFixture, FlushEmptiesTheOutputQueueAndKeepsTheFiredCount)
{
    deliver(2);
    ASSERT_TRUE(h.event->flush().ok());
    EXPECT_EQ(h.event_number(EVENT_NUM_IN_QUEUE), 0u);
    EXPECT_EQ(h.event_number(EVENT_NUM_FIRED), 2u);
    EXPECT_EQ(h.buffer_number(buffers[0], BUFFER_INFO_IS_QUEUED), 0u);
    // A flushed buffer is announced again: it can be revoked.
    EXPECT_TRUE(h.stream->revoke_buffer(buffers[0], nullptr, nullptr).ok());
}

TEST_F(NewBufferFixture, AnInfiniteWaitEndsWithADeliveryAKillOrTheUnregistration)
{
    deliver(0);
    h.queue(buffers[0]);
    // The test does not wait until the thread blocks. Either order gives the same result, since a
    // delivery stays queued, a kill stays pending and a closed event stays closed. make_pair takes
    // result by reference and copies it only after take has filled it in.
    auto waiter = std::async(std::launch::async, [&] {
        Error result;
        return std::make_pair(h.take(GENTL_INFINITE, &result), result);
    });
    ASSERT_TRUE(h.stream->deliver_one());
    auto delivered = waiter.get();
    EXPECT_EQ(delivered.first, buffers[0]);

    waiter = std::async(std::launch::async, [&] {
        Error result;
        return std::make_pair(h.take(GENTL_INFINITE, &result), result);
    });
    ASSERT_TRUE(h.event->kill().ok());
    auto killed = waiter.get();
    EXPECT_EQ(killed.second.code, GC_ERR_ABORT);
    // The empty message tells a kill apart from a closed event, which returns the same code with a
    // text.
    EXPECT_TRUE(killed.second.message.empty());

    waiter = std::async(std::launch::async, [&] {
        Error result;
        return std::make_pair(h.take(GENTL_INFINITE, &result), result);
    });
    ASSERT_TRUE(h.stream->unregister_event(EVENT_NEW_BUFFER).ok());
    auto closed = waiter.get();
    EXPECT_EQ(closed.second.code, GC_ERR_ABORT);
    EXPECT_EQ(closed.second.message, "Event closed by parent.");
}

TEST_F(NewBufferFixture, RegisteringTwiceIsRefusedAndAFreshEventStartsAtZero)
{
    deliver(1);
    EVENT_HANDLE second = nullptr;
    EXPECT_EQ(h.stream->register_event(EVENT_NEW_BUFFER, &second).code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(h.stream->register_event(EVENT_MODULE, &second).code, GC_ERR_NOT_IMPLEMENTED);
    ASSERT_TRUE(h.stream->unregister_event(EVENT_NEW_BUFFER).ok());
    EXPECT_EQ(h.stream->unregister_event(EVENT_NEW_BUFFER).message, "Event was not registered previously");
    auto old_event = h.event;
    h.register_new_buffer();
    // The fired count belongs to the event object and the queue to the stream, so after one
    // delivery the new event reports 0 fired but 1 waiting.
    EXPECT_EQ(h.event_number(EVENT_NUM_FIRED), 0u);
    // The buffer delivered before stays in the stream's output queue.
    EXPECT_EQ(h.event_number(EVENT_NUM_IN_QUEUE), 1u);
    EXPECT_EQ(h.take(), buffers[0]);
}

TEST(NewBufferLifetime, AWaiterOutlivingItsStreamIsReleasedSafely)
{
    // Declared outside the block so that both outlive the harness.
    std::shared_ptr<IEvent> event;
    std::future<Error> waiter;
    {
        stream_harness h;
        event = h.register_new_buffer();
        // Captures the shared pointer by value, so the thread holds its own reference while the
        // stream is destroyed.
        waiter = std::async(std::launch::async, [event] {
            EVENT_NEW_BUFFER_DATA data{};
            std::size_t size = sizeof(data);
            return event->get_data(&data, &size, GENTL_INFINITE);
        });
        h.event.reset();
    } // the stream ends while the consumer waits on its event
    const auto result = waiter.get();
    EXPECT_EQ(result.code, GC_ERR_ABORT);
    EXPECT_EQ(result.message, "Event closed by parent.");
    EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof(data);
    // Even with a zero timeout the closed state is reported instead of a timeout.
    EXPECT_EQ(event->get_data(&data, &size, 0).message, "Event closed by parent.");
    EXPECT_TRUE(event->flush().ok());
}

} // namespace

/*
 * Drives one stream by hand and checks how its buffers travel: announced, queued for input, taken
 * by the filler, handed to the output and collected by the consumer through the new-buffer event.
 * The filler's steps are mostly called from the test's own thread, so counts can be compared
 * exactly after each step. The table suites bring the stream into a fixed state, make one call and
 * compare its code, message and counters. Tests that take buffers or count events register the
 * event first. The last tests cover how waits end when the stream shuts down or loses its source.
 */
#include "gentl_producer/DataStreamImpl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/api_trace.h"
#include "support/eventually.h"
#include "stream_fixture.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using ds_support::stream_harness;

// The stacked records are packed: their fields are compared as copies,
// never bound to a reference.
template <class T>
T ds_field(T value)
{
    return value;
}

class StreamTest : public ::testing::Test {
protected:
    stream_harness h;
};

// Input works as a stack and output as a queue. With A, B and C queued, C is filled first as frame
// 1, then B, then A, and the consumer gets them in that same order: C, B, A.
TEST_F(StreamTest, BuffersAreFilledLastQueuedFirstAndReachTheConsumerInDeliveryOrder)
{
    h.register_new_buffer();
    // Five satisfies the minimum that start_acquisition demands even after a shared init; just
    // three of them are queued.
    const auto buffers = h.announce_many(5);
    for (std::size_t i = 0; i < 3; ++i)
        h.queue(buffers[i]);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(h.stream->deliver_one());

    // Frame ids count up in fill order: C first, A last.
    EXPECT_EQ(h.buffer_number(buffers[2], BUFFER_INFO_FRAMEID), 1u);
    EXPECT_EQ(h.buffer_number(buffers[1], BUFFER_INFO_FRAMEID), 2u);
    EXPECT_EQ(h.buffer_number(buffers[0], BUFFER_INFO_FRAMEID), 3u);
    EXPECT_EQ(h.take(), buffers[2]);
    EXPECT_EQ(h.take(), buffers[1]);
    EXPECT_EQ(h.take(), buffers[0]);
    EXPECT_EQ(h.event_number(EVENT_NUM_FIRED), 3u);

    // buffer_number answers every value as an integer, so the base address is cast back to a
    // pointer. B was filled second, so its first and last byte must carry the pattern of frame 2.
    const auto* memory = static_cast<const std::uint8_t*>(
        reinterpret_cast<void*>(h.buffer_number(buffers[1], BUFFER_INFO_BASE)));
    EXPECT_EQ(memory[0], ds_support::frame_byte(2, 0));
    EXPECT_EQ(memory[4095], ds_support::frame_byte(2, 4095));
    EXPECT_EQ(h.buffer_number(buffers[1], BUFFER_INFO_SIZE_FILLED), 4096u);
    // Once the consumer has taken a buffer it belongs to neither queue, although it stays
    // announced and its contents stay readable.
    EXPECT_EQ(h.buffer_number(buffers[1], BUFFER_INFO_IS_QUEUED), 0u);
}

// Needs no running acquisition, so three announced buffers are enough. The flush empties the input
// from the top of the stack, which is why the last queued buffer comes out first.
TEST_F(StreamTest, FlushInputToOutputFiresOncePerBufferInReverseQueueOrder)
{
    h.register_new_buffer();
    const auto buffers = h.announce_many(3);
    for (auto buffer : buffers)
        h.queue(buffer);
    ASSERT_TRUE(h.stream->flush_queue(ACQ_QUEUE_INPUT_TO_OUTPUT).ok());
    EXPECT_EQ(h.event_number(EVENT_NUM_FIRED), 3u);
    EXPECT_EQ(h.event_number(EVENT_NUM_IN_QUEUE), 3u);
    EXPECT_EQ(h.take(), buffers[2]);
    EXPECT_EQ(h.take(), buffers[1]);
    EXPECT_EQ(h.take(), buffers[0]);
    // Buffers moved by a flush carry no new frame: the event fired three times, yet nothing counts
    // as delivered.
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_DELIVERED), 0u);
}

// One flush mode with the state expected after it. Every row starts from two queued buffers, one
// awaiting delivery and an event that has fired once.
struct ds_flush_case {
    const char* name;
    ACQ_QUEUE_TYPE mode;
    GC_ERROR code;
    // For all_to_input the 2 queued, the 1 waiting and the 2 merely announced buffers add up to 5.
    // For unqueued_to_input the waiting one stays where it is, which gives 2 + 2 = 4.
    std::uint64_t queued;   // afterwards
    std::uint64_t awaiting; // afterwards
    // Includes the event from the frame delivered in the set-up. A row with 1 therefore means the
    // flush raised none, and input_to_output adds 2 to reach 3.
    std::uint64_t fired;    // afterwards
    // Compared with the total since the harness was made, so the set-up must not cause a sync
    // itself. queue_changes is compared as a difference instead.
    int syncs;
    int queue_changes;      // by the flush
};

// Before each flush: A, B, C queued, one frame delivered (C waits in the
// output queue), D and E announced only.
const ds_flush_case k_ds_flush_cases[] = {
    {"input_to_output", ACQ_QUEUE_INPUT_TO_OUTPUT, GC_ERR_SUCCESS, 0, 3, 3, 0, 0},
    {"output_discard", ACQ_QUEUE_OUTPUT_DISCARD, GC_ERR_SUCCESS, 2, 0, 1, 0, 0},
    {"all_to_input", ACQ_QUEUE_ALL_TO_INPUT, GC_ERR_SUCCESS, 5, 0, 1, 1, 1},
    {"unqueued_to_input", ACQ_QUEUE_UNQUEUED_TO_INPUT, GC_ERR_SUCCESS, 4, 1, 1, 0, 1},
    {"all_discard", ACQ_QUEUE_ALL_DISCARD, GC_ERR_SUCCESS, 0, 0, 1, 1, 0},
    {"unknown_mode", 5, GC_ERR_NOT_IMPLEMENTED, 2, 1, 1, 0, 0},
};

// Inherits the harness from StreamTest, so each row runs on a new stream and no state passes from
// one mode to the next.
class StreamFlush : public StreamTest, public ::testing::WithParamInterface<ds_flush_case> {};

TEST_P(StreamFlush, MovesTheBuffersAndRaisesTheEvents)
{
    const auto& row = GetParam();
    h.register_new_buffer();
    const auto buffers = h.announce_many(5);
    for (std::size_t i = 0; i < 3; ++i)
        h.queue(buffers[i]);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    ASSERT_TRUE(h.stream->deliver_one());
    // Queueing in the set-up may already have raised this counter; the difference belongs to the
    // flush alone.
    const int changes_before = h.stream->queue_changes;

    const auto result = h.stream->flush_queue(row.mode);
    EXPECT_EQ(result.code, row.code);
    // Holds for the unknown mode too: it is refused by code alone, without a text.
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), row.queued);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_AWAIT_DELIVERY), row.awaiting);
    EXPECT_EQ(h.event_number(EVENT_NUM_FIRED), row.fired);
    EXPECT_EQ(h.stream->syncs.load(), row.syncs);
    EXPECT_EQ(h.stream->queue_changes - changes_before, row.queue_changes);
    // Every buffer is in exactly one place.
    std::uint64_t queued_flags = 0;
    for (auto buffer : buffers)
        queued_flags += h.buffer_number(buffer, BUFFER_INFO_IS_QUEUED);
    // IS_QUEUED is set for a buffer in either queue, so the flags must add up to input plus
    // output. After the refused mode, for example, that is 2 + 1 = 3. A buffer lost or listed
    // twice would break the sum.
    EXPECT_EQ(queued_flags, h.stream_number(STREAM_INFO_NUM_QUEUED) + row.awaiting);
}

// The row's name becomes part of the test's name, so it has to be unique within the table and hold
// only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Table, StreamFlush, ::testing::ValuesIn(k_ds_flush_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One start attempt: the state before it, its arguments and the answer expected. The refused rows
// cover each check on its own, so a wrong message points at the check concerned.
struct ds_start_case {
    const char* name;
    bool exclusive_init; // GCInitLib rather than GCInitLibShared
    // The limit depends on the init mode. After an exclusive init one buffer is refused and two
    // are accepted; after a shared init four are refused and five accepted. The message names 5 in
    // both modes.
    std::size_t announced;
    ACQ_START_FLAGS flags;
    std::uint64_t to_acquire;
    bool started_before;
    // What the filler is told to answer when asked to start; GC_ERR_SUCCESS leaves it working.
    GC_ERROR filler_failure;
    GC_ERROR code;
    const char* message;
};

const ds_start_case k_ds_start_cases[] = {
    {"none_announced", true, 0, 0, GENTL_INFINITE, false, GC_ERR_SUCCESS, GC_ERR_INVALID_BUFFER,
     "Number of announced buffers < BUF_ANNOUNCE_MIN (5)"},
    {"one_after_exclusive_init", true, 1, 0, GENTL_INFINITE, false, GC_ERR_SUCCESS, GC_ERR_INVALID_BUFFER,
     "Number of announced buffers < BUF_ANNOUNCE_MIN (5)"},
    {"two_after_exclusive_init", true, 2, 0, GENTL_INFINITE, false, GC_ERR_SUCCESS, GC_ERR_SUCCESS, ""},
    {"four_after_shared_init", false, 4, 0, GENTL_INFINITE, false, GC_ERR_SUCCESS, GC_ERR_INVALID_BUFFER,
     "Number of announced buffers < BUF_ANNOUNCE_MIN (5)"},
    {"five_after_shared_init", false, 5, 0, 10, false, GC_ERR_SUCCESS, GC_ERR_SUCCESS, ""},
    {"unsupported_flags", false, 5, 1, GENTL_INFINITE, false, GC_ERR_SUCCESS, GC_ERR_NOT_IMPLEMENTED,
     "Unexpected iStartFlags (1)"},
    {"nothing_to_acquire", false, 5, 0, 0, false, GC_ERR_SUCCESS, GC_ERR_INVALID_PARAMETER, "iNumToAcquire == 0"},
    {"second_start", false, 5, 0, GENTL_INFINITE, true, GC_ERR_SUCCESS, GC_ERR_RESOURCE_IN_USE,
     "Acquisition already started"},
    {"failing_filler", false, 5, 0, GENTL_INFINITE, false, GC_ERR_IO, GC_ERR_IO, "camera gone"},
};

// Does not build on StreamTest, because the harness needs the row's init mode when it is
// constructed.
class StreamStart : public ::testing::TestWithParam<ds_start_case> {};

// Compares the answer and also whether the filler was reached: a start that fails its checks must
// not touch it.
TEST_P(StreamStart, ChecksBeforeFilling)
{
    const auto& row = GetParam();
    stream_harness h(row.exclusive_init);
    h.announce_many(row.announced);
    // Has to run before the start counter is read and before a failure is planted; otherwise this
    // first start would be counted, or would fail itself.
    if (row.started_before) {
        ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    }
    const int starts_before = h.stream->starts;
    if (row.filler_failure != GC_ERR_SUCCESS)
        h.stream->start_failure = {row.filler_failure, "camera gone"};

    const auto result = h.stream->start_acquisition(row.flags, row.to_acquire);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.message, row.message);
    // The filler is asked only when all checks pass. It then either starts or gives the failure
    // planted above; in both cases the counter rises by one.
    const bool filler_asked = row.code == GC_ERR_SUCCESS || row.filler_failure != GC_ERR_SUCCESS;
    EXPECT_EQ(h.stream->starts - starts_before, filler_asked ? 1 : 0);
    // A refused second start must leave the first acquisition running, so an error code alone does
    // not mean the stream is idle.
    const bool running = row.code == GC_ERR_SUCCESS || row.started_before;
    EXPECT_EQ(h.grabbing(), running);
    EXPECT_EQ(h.stream->has_pending_state(), running);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamStart, ::testing::ValuesIn(k_ds_start_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks one stream through a refused stop, a run, a bad flag, a real stop, a failed start and a
// new start. The order matters, since each step relies on the state the last one left.
TEST_F(StreamTest, StopChecksItsFlagsAndTheState)
{
    h.announce_many(5);
    auto result = h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT);
    EXPECT_EQ(result.code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(result.message, "Acquisition not running");
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    // An unsupported flag is refused while the acquisition runs, and it must go on running: a stop
    // that was refused may not stop half of it.
    result = h.stream->stop_acquisition(2);
    EXPECT_EQ(result.code, GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(result.message, "Unexpected iStopFlags (2)");
    EXPECT_TRUE(h.grabbing());
    ASSERT_TRUE(h.stream->stop_acquisition(ACQ_STOP_FLAGS_KILL).ok());
    EXPECT_FALSE(h.grabbing());
    // Three stops were requested so far, but only the valid one reached the filler.
    EXPECT_EQ(h.stream->stops.load(), 1);
    // A failed start after that leaves it stopped, and a good one starts again.
    h.stream->start_failure = {GC_ERR_IO, "camera gone"};
    EXPECT_EQ(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).code, GC_ERR_IO);
    // The failed start must not leave the stream marked as running, so a stop is refused just as
    // before the first start.
    EXPECT_EQ(h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT).code, GC_ERR_RESOURCE_IN_USE);
    h.stream->start_failure = {};
    EXPECT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
}

// Follows one buffer through input, filling and output and tries to revoke it at each stage. All
// three attempts answer GC_ERR_BUSY, and the message tells which stage holds the buffer.
TEST_F(StreamTest, QueueingTwiceAndRevokingAQueuedBufferAreRefused)
{
    const auto buffer = h.announce();
    h.queue(buffer);
    auto result = h.stream->queue_buffer(buffer);
    EXPECT_EQ(result.code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(result.message, "hBuffer is in input queue");
    void* memory = nullptr;
    result = h.stream->revoke_buffer(buffer, &memory, nullptr);
    EXPECT_EQ(result.code, GC_ERR_BUSY);
    EXPECT_EQ(result.message, "hBuffer is in input queue");
    // A refused revoke gives out no memory: the consumer must not free what the stream still uses.
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), 1u);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_ANNOUNCED), 1u);

    // Four more bring the count to five, the minimum for a start. They are not queued, so take_one
    // can only return the first buffer.
    h.announce_many(4);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    auto* taken = h.stream->take_one();
    ASSERT_EQ(taken, buffer);
    result = h.stream->revoke_buffer(buffer, nullptr, nullptr);
    EXPECT_EQ(result.code, GC_ERR_BUSY);
    EXPECT_EQ(result.message, "hBuffer is being filled");
    EXPECT_EQ(h.stream->queue_buffer(buffer).message, "hBuffer is being filled");
    // Ends the filling and hands the buffer to the output queue, where it still cannot be revoked.
    h.stream->finish(taken);
    result = h.stream->revoke_buffer(buffer, nullptr, nullptr);
    EXPECT_EQ(result.code, GC_ERR_BUSY);
    EXPECT_EQ(result.message, "hBuffer is in output queue");
    // A second hand-over of the same buffer is ignored: it is delivered once.
    h.stream->queue_buffer_from_filling_to_output(taken);
    // Without the check for a buffer that is no longer being filled, both counts would be 2 here.
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_AWAIT_DELIVERY), 1u);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_DELIVERED), 1u);
}

// Uses the address of a local variable, which is a valid pointer but was never announced. Each
// call that takes a buffer handle must refuse it.
TEST_F(StreamTest, UnknownHandlesAreRefused)
{
    int not_a_buffer = 0;
    auto result = h.stream->queue_buffer(&not_a_buffer);
    EXPECT_EQ(result.code, GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(result.message, "Unknown hBuffer");
    // Same code as for queue_buffer but a different text, so the two messages cannot be swapped.
    result = h.stream->revoke_buffer(&not_a_buffer, nullptr, nullptr);
    EXPECT_EQ(result.code, GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(result.message, "hBuffer was not announced");
    INFO_DATATYPE type = 0;
    std::size_t size = 8;
    EXPECT_EQ(h.stream->get_buffer_info(&not_a_buffer, BUFFER_INFO_SIZE, &type, nullptr, &size).message,
              "Unknown hBuffer");
    std::size_t chunks = 0;
    EXPECT_EQ(h.stream->get_buffer_chunk_data(&not_a_buffer, nullptr, &chunks).code, GC_ERR_INVALID_HANDLE);
    // The count pointer is checked before the handle: both are wrong here, and the message names
    // the pointer.
    EXPECT_EQ(h.stream->get_buffer_chunk_data(&not_a_buffer, nullptr, nullptr).message, "piNumChunks == nullptr");
    DS_BUFFER_INFO_STACKED entry{};
    EXPECT_EQ(h.stream->get_buffer_info_stacked(&not_a_buffer, &entry, 1).code, GC_ERR_INVALID_HANDLE);
}

// Memory announced by the consumer is handed back on revoke, while memory the stream allocated
// itself is answered as null, so the consumer never frees what it does not own. The user pointer
// comes back in both cases.
TEST_F(StreamTest, RevokeAnswersTheMemoryOnlyWhenItWasTheConsumers)
{
    int user_a = 0;
    int user_b = 0;
    const auto consumer = h.announce(64, &user_a);
    const auto producer = h.alloc(64, &user_b);
    const auto consumer_memory = reinterpret_cast<void*>(h.buffer_number(consumer, BUFFER_INFO_BASE));
    EXPECT_NE(reinterpret_cast<void*>(h.buffer_number(producer, BUFFER_INFO_BASE)), nullptr);

    BUFFER_HANDLE duplicate = nullptr;
    // Duplicates are found by the memory's address, not by the handle, since this call has no
    // handle yet.
    auto result = h.stream->announce_buffer(consumer_memory, 64, nullptr, &duplicate);
    EXPECT_EQ(result.code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(result.message, "pBuffer already announced");

    // Starts as a non-null pointer, so the null expected below shows that revoke_buffer really
    // wrote its answer.
    void* memory = &user_a;
    void* user = nullptr;
    ASSERT_TRUE(h.stream->revoke_buffer(producer, &memory, &user).ok());
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(user, &user_b);
    ASSERT_TRUE(h.stream->revoke_buffer(consumer, &memory, &user).ok());
    EXPECT_EQ(memory, consumer_memory);
    EXPECT_EQ(user, &user_a);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_ANNOUNCED), 0u);
    // The handle ends with the revoke; using it again is an unknown handle, not a second success.
    EXPECT_EQ(h.stream->revoke_buffer(consumer, nullptr, nullptr).code, GC_ERR_INVALID_HANDLE);

    // The memory is free for a new announcement.
    ASSERT_TRUE(h.stream->announce_buffer(consumer_memory, 64, nullptr, &duplicate).ok());
}

// Null arguments are named in the message. None of the failed calls may leave a buffer behind,
// which the announced count at the end confirms.
TEST_F(StreamTest, AnnounceRefusesNullArgumentsAndAnsweresAllocationFailures)
{
    BUFFER_HANDLE handle = nullptr;
    std::array<std::uint8_t, 8> memory{};
    EXPECT_EQ(h.stream->announce_buffer(nullptr, 8, nullptr, &handle).message, "pBuffer == nullptr");
    EXPECT_EQ(h.stream->announce_buffer(memory.data(), 8, nullptr, nullptr).message, "phBuffer == nullptr");
    EXPECT_EQ(h.stream->alloc_and_announce_buffer(8, nullptr, nullptr).message, "phBuffer == nullptr");
    EXPECT_EQ(h.stream->get_buffer_id(0, &handle).code, GC_ERR_INVALID_INDEX);
    // 2^62 bytes is more than any allocation can provide. The failure has to come back as a code,
    // not as an exception crossing the interface.
    const auto result = h.stream->alloc_and_announce_buffer(std::size_t(1) << 62, nullptr, &handle);
    EXPECT_EQ(result.code, GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_ANNOUNCED), 0u);
}

// Indexes start at zero and follow the order of announcement, whatever the queues do with the
// buffers later.
TEST_F(StreamTest, BufferIdsFollowTheAnnouncementOrder)
{
    const auto buffers = h.announce_many(3);
    for (std::uint32_t i = 0; i < 3; ++i) {
        BUFFER_HANDLE handle = nullptr;
        ASSERT_TRUE(h.stream->get_buffer_id(i, &handle).ok());
        EXPECT_EQ(handle, buffers[i]);
    }
    BUFFER_HANDLE handle = nullptr;
    // With three buffers the valid indexes are 0 to 2, so 3 is the first one out of range.
    const auto result = h.stream->get_buffer_id(3, &handle);
    EXPECT_EQ(result.code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(result.message, "Unexpected iIndex");
    EXPECT_EQ(h.stream->get_buffer_id(0, nullptr).message, "phBuffer == nullptr");

    DEV_HANDLE parent = nullptr;
    ASSERT_TRUE(h.stream->get_parent_dev(&parent).ok());
    // The handle is the address of the IHandleTarget base, which need not equal the address of the
    // device object itself; the cast makes both sides the same pointer.
    EXPECT_EQ(parent, static_cast<IHandleTarget*>(&h.device));
    EXPECT_EQ(&h.stream->parent_device(), &h.device);
    EXPECT_EQ(h.stream->get_parent_dev(nullptr).message, "phDevice == nullptr");
}

// One information command and its expected answer. Rows with an error code leave type, value and
// text unused.
struct ds_info_case {
    const char* name;
    STREAM_INFO_CMD command;
    GC_ERROR code;
    INFO_DATATYPE type;
    std::uint64_t value;
    // When set, the answer is compared as a string and `value` is ignored; nullptr marks a numeric
    // answer.
    const char* text; // STRING answers
};

// Answered after: five buffers announced, three queued, a start, two frames
// delivered (one taken by the consumer), one buffer being filled, one frame
// lost, one more buffer queued.
const ds_info_case k_ds_info_cases[] = {
    {"id", STREAM_INFO_ID, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, 0, "Stream0"},
    {"delivered", STREAM_INFO_NUM_DELIVERED, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 2, nullptr},
    {"underrun", STREAM_INFO_NUM_UNDERRUN, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 1, nullptr},
    {"announced", STREAM_INFO_NUM_ANNOUNCED, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 5, nullptr},
    {"queued", STREAM_INFO_NUM_QUEUED, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 1, nullptr},
    {"await_delivery", STREAM_INFO_NUM_AWAIT_DELIVERY, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 1, nullptr},
    {"started", STREAM_INFO_NUM_STARTED, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 3, nullptr},
    {"payload_size", STREAM_INFO_PAYLOAD_SIZE, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 4096, nullptr},
    {"is_grabbing", STREAM_INFO_IS_GRABBING, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 1, nullptr},
    {"defines_payload_size", STREAM_INFO_DEFINES_PAYLOADSIZE, GC_ERR_SUCCESS, INFO_DATATYPE_BOOL8, 0, nullptr},
    {"tl_type", STREAM_INFO_TLTYPE, GC_ERR_SUCCESS, INFO_DATATYPE_STRING, 0, "Custom"},
    {"num_chunks_max", STREAM_INFO_NUM_CHUNKS_MAX, GC_ERR_NOT_IMPLEMENTED, 0, 0, nullptr},
    {"announce_min", STREAM_INFO_BUF_ANNOUNCE_MIN, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 5, nullptr},
    {"alignment", STREAM_INFO_BUF_ALIGNMENT, GC_ERR_SUCCESS, INFO_DATATYPE_SIZET, 16, nullptr},
    {"flow_table", STREAM_INFO_FLOW_TABLE, GC_ERR_NOT_IMPLEMENTED, 0, 0, nullptr},
    {"transmission_drop", STREAM_INFO_QRN_NUM_TRANSMISSION_DROP, GC_ERR_SUCCESS, INFO_DATATYPE_UINT64, 0, nullptr},
    {"unknown", STREAM_INFO_CUSTOM_ID + 2, GC_ERR_NOT_IMPLEMENTED, 0, 0, nullptr},
};

class StreamInfo : public StreamTest, public ::testing::WithParamInterface<ds_info_case> {
protected:
    // Call the buffers A to E. A, B and C are queued, then C and B are filled and C is taken. A is
    // held by the filler, one frame is lost and D is queued. That leaves B awaiting delivery, D
    // queued and E only announced. Three frames were started: two delivered and the one A is held
    // for.
    void SetUp() override
    {
        h.register_new_buffer();
        const auto buffers = h.announce_many(5);
        for (std::size_t i = 0; i < 3; ++i)
            h.queue(buffers[i]);
        ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
        ASSERT_TRUE(h.stream->deliver_one());
        ASSERT_TRUE(h.stream->deliver_one());
        ASSERT_NE(h.take(), nullptr);
        ASSERT_NE(h.stream->take_one(), nullptr);
        // The input is empty while the filler holds A, so this frame is lost and makes the
        // underrun count 1.
        ASSERT_FALSE(h.stream->deliver_one());
        // Queued after the lost frame; any earlier, D would have been filled by it.
        h.queue(buffers[3]);
    }
};

// Runs one command against the state from SetUp. Unsupported commands must answer a bare code
// without a message.
TEST_P(StreamInfo, AnswersTheCommand)
{
    const auto& row = GetParam();
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<char, 64> buffer{};
    std::size_t size = buffer.size();
    const auto result = h.stream->get_info(row.command, &type, buffer.data(), &size);
    ASSERT_EQ(result.code, row.code);
    if (!result.ok()) {
        EXPECT_TRUE(result.message.empty());
        return;
    }
    EXPECT_EQ(type, row.type);
    if (row.text != nullptr) {
        EXPECT_STREQ(buffer.data(), row.text);
        return;
    }
    std::uint64_t value = 0;
    // Answers differ in width, so only `size` bytes are copied into a zeroed 64-bit value. A
    // one-byte BOOL8 fills the lowest byte on a little-endian machine, and true reads as 1.
    std::memcpy(&value, buffer.data(), std::min<std::size_t>(size, sizeof(value)));
    EXPECT_EQ(value, row.value);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamInfo, ::testing::ValuesIn(k_ds_info_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Asks for announced, queued and awaiting in a single answer, going through the usual cases:
// buffer too small, size query, full answer and missing size.
TEST_F(StreamInfo, ThreeCountsInOneAnswer)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<std::size_t, 3> counts{};
    // One byte short of the 24 that three 8-byte counts need. The call must refuse the whole
    // answer and write no part of it.
    std::size_t size = 23;
    auto result = h.stream->get_info(STREAM_INFO_QRN_NUM_ANNOUNCED_QUEUED_AWAITDELIVERY, &type, counts.data(), &size);
    EXPECT_EQ(result.code, GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.message, "Buffer too small");
    EXPECT_EQ(counts[0], 0u);

    size = 0;
    // A null buffer makes this a size query, which ignores the size passed in and answers the one
    // required.
    ASSERT_TRUE(h.stream->get_info(STREAM_INFO_QRN_NUM_ANNOUNCED_QUEUED_AWAITDELIVERY, &type, nullptr, &size).ok());
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(type, INFO_DATATYPE_QRN_SIZET3);

    // Reset so that the type checked next comes from the full answer and not from the size query.
    type = INFO_DATATYPE_UNKNOWN;
    ASSERT_TRUE(
        h.stream->get_info(STREAM_INFO_QRN_NUM_ANNOUNCED_QUEUED_AWAITDELIVERY, &type, counts.data(), &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_QRN_SIZET3);
    EXPECT_EQ(counts[0], 5u);
    // This command counts the buffer being filled as queued, while STREAM_INFO_NUM_QUEUED answers
    // 1 in the same state.
    EXPECT_EQ(counts[1], 1u + 1u); // one queued, one being filled
    EXPECT_EQ(counts[2], 1u);
    EXPECT_EQ(h.stream->get_info(STREAM_INFO_QRN_NUM_ANNOUNCED_QUEUED_AWAITDELIVERY, &type, counts.data(), nullptr)
                  .message,
              "piSize == nullptr");
}

// Each entry carries its own result, so one unsupported command does not fail the call or stop the
// other entries from being answered.
TEST_F(StreamInfo, StackedBufferInformationAnswersEveryEntry)
{
    BUFFER_HANDLE buffer = nullptr;
    ASSERT_TRUE(h.stream->get_buffer_id(0, &buffer).ok());
    std::uint64_t frame_id = 0;
    std::array<char, 16> tl_type{};
    std::uint64_t too_small = 0;
    std::array<DS_BUFFER_INFO_STACKED, 3> entries{};
    // The last field is the entry's result. It starts at 1, which is not GC_ERR_SUCCESS, so a
    // success read later must have been written by the call.
    entries[0] = {BUFFER_INFO_FRAMEID, 0, &frame_id, sizeof(frame_id), 1};
    entries[1] = {BUFFER_INFO_TLTYPE, 0, tl_type.data(), tl_type.size(), 1};
    entries[2] = {BUFFER_INFO_CUSTOM_ID, 0, &too_small, sizeof(too_small), 1};
    ASSERT_TRUE(h.stream->get_buffer_info_stacked(buffer, entries.data(), entries.size()).ok());
    EXPECT_EQ(ds_field(entries[0].iResult), GC_ERR_SUCCESS);
    EXPECT_EQ(ds_field(entries[0].iType), INFO_DATATYPE_UINT64);
    EXPECT_EQ(frame_id, h.buffer_number(buffer, BUFFER_INFO_FRAMEID));
    EXPECT_EQ(ds_field(entries[1].iResult), GC_ERR_SUCCESS);
    EXPECT_EQ(ds_field(entries[1].iType), INFO_DATATYPE_STRING);
    // Six letters and the terminating zero.
    EXPECT_EQ(ds_field(entries[1].iSize), 7u);
    EXPECT_STREQ(tl_type.data(), "Custom");
    EXPECT_EQ(ds_field(entries[2].iResult), GC_ERR_NOT_IMPLEMENTED);

    EXPECT_EQ(h.stream->get_buffer_info_stacked(buffer, nullptr, 1).message, "pInfoStacked == nullptr");
    EXPECT_EQ(h.stream->get_buffer_info_stacked(buffer, entries.data(), 0).message, "iNumInfos == 0");
}

TEST_F(StreamTest, DeliveredAndLostRestartAtEachStartWhileStartedKeepsCounting)
{
    const auto buffers = h.announce_many(5);
    h.queue(buffers[0]);
    h.queue(buffers[1]);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    ASSERT_TRUE(h.stream->deliver_one());
    ASSERT_TRUE(h.stream->deliver_one());
    // Both buffers are used up and none was queued again, so this frame finds no buffer and is
    // counted as lost.
    ASSERT_FALSE(h.stream->deliver_one());
    ASSERT_FALSE(h.stream->deliver_one(false)); // not counted
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_DELIVERED), 2u);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_UNDERRUN), 1u);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_STARTED), 2u);
    ASSERT_TRUE(h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT).ok());
    // No buffer is queued at this point. The start still succeeds, since it asks for enough
    // announced buffers, not for queued ones.
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_DELIVERED), 0u);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_UNDERRUN), 0u);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_STARTED), 2u);
}

TEST_F(StreamTest, AFrameArrivingWhileAnOperationHoldsTheStreamIsLost)
{
    const auto buffers = h.announce_many(5);
    h.queue(buffers[0]);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    // The queue hook runs while queue_buffer holds the stream: a filler
    // thread that tries then must not wait for it.
    bool taken = true;
    // The filler thread is joined inside the hook, while queue_buffer still holds the stream. If
    // deliver_one waited for the stream, neither thread could go on and the test would hang.
    // `taken` starts as true, so false proves that the attempt was made and refused.
    h.stream->on_queue_changed = [&] {
        std::thread filler([&] { taken = h.stream->deliver_one(); });
        filler.join();
    };
    h.queue(buffers[1]);
    // Removed because it refers to local variables and would start another thread at the next
    // change of the queue.
    h.stream->on_queue_changed = nullptr;
    EXPECT_FALSE(taken);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_UNDERRUN), 1u);
    // The lost frame used up no buffer: both are still queued, and the next attempt succeeds now
    // that the stream is free.
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), 2u);
    EXPECT_TRUE(h.stream->deliver_one());
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), 1u);
}

// One acquisition with a limited number of frames.
struct ds_count_case {
    const char* name;
    std::uint64_t to_acquire;
    // Taking a buffer and giving it back must not use up the count: with a count of 2 and one
    // given back, two frames can still be delivered.
    int given_back; // buffers the filler takes and gives back unfilled first
};

const ds_count_case k_ds_count_cases[] = {
    {"one", 1, 0},
    {"four", 4, 0},
    {"two_after_a_frame_the_filler_could_not_use", 2, 1},
};

// The test makes the harness itself, because the logger that captures its messages has to be
// installed first.
class StreamAcquisitionCount : public ::testing::TestWithParam<ds_count_case> {};

// The stream takes no buffer beyond the count and loses no frame after it;
// nothing warns; the consumer's stop ends it, and a start streams again.
TEST_P(StreamAcquisitionCount, EndsTheAcquisitionAfterThatManyBuffers)
{
    const auto& row = GetParam();
    constexpr std::size_t k_buffers = 5;
    // The ring keeps the last 16 messages. The harness lives in an inner block, so messages from
    // its construction and its destruction are captured too.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Puts the level at the start of each line, which the starts_with checks at the end rely on.
    sink->set_pattern("%l %v");
    install_loggers(std::make_shared<spdlog::logger>("ds-count-capture", sink), nullptr);
    {
        stream_harness h;
        h.register_new_buffer();
        for (auto buffer : h.announce_many(k_buffers))
            h.queue(buffer);
        ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, row.to_acquire).ok());
        for (int i = 0; i < row.given_back; ++i)
            h.stream->return_buffer_to_input(h.stream->take_one());
        for (std::uint64_t i = 0; i < row.to_acquire; ++i) {
            // The stream must count as grabbing up to the last frame and stop doing so only after
            // it.
            EXPECT_TRUE(h.grabbing()) << i;
            ASSERT_TRUE(h.stream->deliver_one()) << i;
        }
        // With a count of 2 there are still 3 buffers in the input, so it is the count that
        // refuses this frame, not a lack of buffers.
        EXPECT_FALSE(h.stream->deliver_one());
        EXPECT_EQ(h.stream->take_one(), nullptr);
        // Frames missed after the end are not losses: the underrun count checked below must stay
        // at zero.
        h.stream->add_underruns(3);
        EXPECT_FALSE(h.grabbing());
        // Reaching the count ends the grabbing, but the acquisition stays open until the consumer
        // stops it.
        EXPECT_TRUE(h.stream->has_pending_state());
        EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_DELIVERED), row.to_acquire);
        EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_UNDERRUN), 0u);
        EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), k_buffers - row.to_acquire);
        EXPECT_EQ(h.event_number(EVENT_NUM_IN_QUEUE), row.to_acquire);
        // A start before the stop is still refused: the filler runs.
        EXPECT_EQ(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, 1).code, GC_ERR_RESOURCE_IN_USE);

        const auto stopped = h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT);
        EXPECT_EQ(stopped.code, GC_ERR_SUCCESS) << stopped.message;
        EXPECT_EQ(h.stream->stops.load(), 1);
        // Returns the filled buffers to the input, so the next run begins with all five queued.
        for (std::uint64_t i = 0; i < row.to_acquire; ++i)
            h.queue(h.take());
        ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
        // Ten frames pass through five buffers, which works only because each one is queued again.
        // It also goes well beyond the earlier count, so a limit left over from the first run
        // would show.
        for (std::size_t i = 0; i < 2 * k_buffers; ++i) {
            ASSERT_TRUE(h.stream->deliver_one()) << i;
            h.queue(h.take());
        }
        EXPECT_TRUE(h.grabbing());
        EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_DELIVERED), 2 * k_buffers);
    }
    // The capturing logger is taken out before its lines are read, so nothing is added while they
    // are checked.
    install_loggers(nullptr, nullptr);
    for (const auto& line : sink->last_formatted())
        EXPECT_FALSE(line.starts_with("warning") || line.starts_with("error")) << line;
}

INSTANTIATE_TEST_SUITE_P(Table, StreamAcquisitionCount, ::testing::ValuesIn(k_ds_count_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shuts down in the middle of a run, with one buffer in the output and four in the input, so that
// both queues, the filler and the announcements all have something to clean up.
TEST(StreamShutdown, EmptiesTheQueuesStopsTheFillerAndReleasesEveryBuffer)
{
    stream_harness h;
    // Kept so that the event's address can still be looked up after the stream has let go of it.
    auto event = h.register_new_buffer();
    const auto buffers = h.announce_many(5);
    for (auto buffer : buffers)
        h.queue(buffer);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    ASSERT_TRUE(h.stream->deliver_one());
    h.stream->shutdown();
    EXPECT_FALSE(h.grabbing());
    EXPECT_EQ(h.stream->stops.load(), 1);
    EXPECT_GE(h.stream->syncs.load(), 1);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_ANNOUNCED), 0u);
    EXPECT_EQ(h.stream_number(STREAM_INFO_NUM_QUEUED), 0u);
    EXPECT_EQ(h.event_number(EVENT_NUM_IN_QUEUE), 0u);
    // The stream's end is the event's: its handle is gone and it answers as closed.
    EXPECT_FALSE(HandleMap::instance().lookup_as<IEvent>(event.get()));
    // The time-out is zero, so the answer must come at once, and it must be the closed state
    // rather than GC_ERR_TIMEOUT.
    Error result;
    EXPECT_EQ(h.take(0, &result), nullptr);
    EXPECT_EQ(result.code, GC_ERR_ABORT);
    EXPECT_EQ(result.message, "Event closed by parent.");
    // A stopped, empty stream stays as it is, and registers a new event.
    h.stream->shutdown();
    // The second shutdown finds nothing running and must not stop the filler again.
    EXPECT_EQ(h.stream->stops.load(), 1);
    EVENT_HANDLE again = nullptr;
    EXPECT_EQ(h.stream->register_event(EVENT_NEW_BUFFER, &again).code, GC_ERR_SUCCESS);
}

// A consumer that waits without a time-out has to be woken by the shutdown, or its thread would
// never end.
TEST(StreamShutdown, EndsAWaitWithoutTimeOut)
{
    stream_harness h;
    auto event = h.register_new_buffer();
    std::atomic<GC_ERROR> code{GC_ERR_SUCCESS};
    std::atomic<bool> done{false};
    // The thread may reach its wait before or after the shutdown below; both orders must end in
    // GC_ERR_ABORT. It is declared after the atomics it writes, so it is joined before they are
    // destroyed.
    std::jthread waiter([&] {
        Error result;
        (void)h.take(GENTL_INFINITE, &result);
        code = result.code;
        done = true;
    });
    h.stream->shutdown();
    const bool ended = test_support::eventually([&] { return done.load(); });
    // The jthread joins when the test ends. Killing the event lets a stuck waiter go, so a failure
    // is reported instead of hanging the test run.
    if (!ended)
        (void)event->kill();
    EXPECT_TRUE(ended);
    EXPECT_EQ(code.load(), GC_ERR_ABORT);
}

// Losing the source differs from a shutdown: delivered buffers can still be collected, and the
// error given to source_lost becomes the answer to later waits and starts.
TEST(StreamSourceLost, DeliversWhatIsQueuedThenEndsEveryWaitAndRefusesStarts)
{
    stream_harness h;
    auto event = h.register_new_buffer();
    for (auto buffer : h.announce_many(5))
        h.queue(buffer);
    ASSERT_TRUE(h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok());
    ASSERT_TRUE(h.stream->deliver_one());
    const Error lost{GC_ERR_CUSTOM_ID, "Device lost"};
    h.stream->source_lost(lost);
    // What was delivered before the loss is still the consumer's.
    EXPECT_NE(h.take(0), nullptr);
    std::atomic<GC_ERROR> code{GC_ERR_SUCCESS};
    std::atomic<bool> done{false};
    std::jthread waiter([&] {
        Error result;
        (void)h.take(GENTL_INFINITE, &result);
        code = result.code;
        done = true;
    });
    // An endless wait on the empty queue must end with the error of the loss, even though it began
    // after the loss was reported.
    const bool ended = test_support::eventually([&] { return done.load(); });
    if (!ended)
        (void)event->kill();
    EXPECT_TRUE(ended);
    EXPECT_EQ(code.load(), GC_ERR_CUSTOM_ID);
    // Stopping still succeeds, so a consumer can wind down its acquisition in the usual way.
    EXPECT_EQ(h.stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT).code, GC_ERR_SUCCESS);
    // Both code and message must be those passed to source_lost, so the consumer learns why no
    // start is possible any more.
    const Error started = h.stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE);
    EXPECT_EQ(started.code, GC_ERR_CUSTOM_ID);
    EXPECT_EQ(started.message, "Device lost");
}

} // namespace

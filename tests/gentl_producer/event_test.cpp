/*
 * Exercises GenTL events from registration to closing, for GenApiEvent and ErrorEvent. A test
 * module registers an event and returns a handle, HandleMap turns the handle into a shared IEvent,
 * records are pushed through the module's side, and the consumer reads them with get_data and
 * decodes them with get_data_info. Two kinds of abort matter throughout: a kill ends one wait with
 * empty text, while closing the event ends each wait with "Event closed by parent." Shared
 * pointers let a consumer keep using an event object after its handle is gone.
 */
#include "gentl_producer/ErrorEvent.h"
#include "gentl_producer/EventSourceImpl.h"
#include "gentl_producer/GenApiEvent.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gentl_producer/HandleMap.h"
#include "support/eventually.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;
using namespace std::chrono_literals;

// A module offering EVENT_MODULE and EVENT_ERROR, as a device does.
struct event_module final : EventSourceImpl {
    // Each event_ptr ties an event type to this source and to a factory. held() gives the producer
    // side access to the registered event and is null once that event is unregistered.
    event_ptr<GenApiEvent> module_event{*this, EVENT_MODULE,
                                        [] { return std::make_shared<GenApiEvent>(EVENT_MODULE); }};
    event_ptr<ErrorEvent> error_event{*this, EVENT_ERROR, [] { return std::make_shared<ErrorEvent>(); }};
};

using record_bytes = std::array<std::uint8_t, GenApiEvent::k_record_size>;

// Assembles the value from the highest byte down, so the result does not depend on the host's byte
// order. For example, bytes 01 40 followed by six zeros give 0x4001.
std::uint64_t read_u64_le(const std::uint8_t* at)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// Starts each test with EVENT_MODULE registered and its event looked up. Tests push through the
// module and read through the IEvent, the two sides that a producer and a consumer would use.
class EventFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module.register_event(EVENT_MODULE, &handle).ok());
        event = HandleMap::instance().lookup_as<IEvent>(handle);
        ASSERT_NE(event, nullptr);
    }

    // The result is dropped on purpose: tests that have already unregistered the event get
    // GC_ERR_NOT_INITIALIZED here.
    void TearDown() override { (void)module.unregister_event(EVENT_MODULE); }

    // The size is a by-value parameter, so whatever get_data writes back to it is lost. Tests that
    // check the reported size call get_data directly. A size below the record size only claims a
    // smaller buffer; the array itself remains full length.
    Error get(record_bytes& record, std::uint64_t timeout, std::size_t size = GenApiEvent::k_record_size)
    {
        return event->get_data(record.data(), &size, timeout);
    }

    // Needs a registered event, since held() is dereferenced without a check. The fill byte is
    // arbitrary, and the default length gives a record without data.
    void push(std::uint64_t id, std::size_t length = 0)
    {
        std::vector<std::uint8_t> data(length, 0x5A);
        module.module_event.held()->push_event(id, data.data(), data.size());
    }

    // Reads a numeric property into eight bytes that start at zero. A failed query is reported
    // through EXPECT and does not stop the test, so the caller's own comparison still runs.
    std::uint64_t info_number(EVENT_INFO_CMD command)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        std::uint64_t value = 0;
        std::size_t size = sizeof(value);
        EXPECT_TRUE(event->get_info(command, &type, &value, &size).ok());
        return value;
    }

    event_module module;
    EVENT_HANDLE handle = nullptr;
    std::shared_ptr<IEvent> event;
};

// One scenario: first the pushes, then the kills, then one read per expected code. Only the text
// of the last read is compared.
struct wait_case {
    const char* name;
    int pushes;
    int kills;
    std::uint64_t timeout;
    std::size_t buffer_size;
    std::vector<GC_ERROR> codes; // one get_data per code, in order
    const char* last_message;
};

// Kills are counted, not merged: one push and two kills give ABORT, ABORT and then SUCCESS, with
// the record intact. The two huge timeouts test the deadline arithmetic. GENTL_INFINITE - 1 is
// finite but far too large to add to a clock. The largest int64 divided by 1000000 is
// 9223372036854 ms, which just fits in 64-bit nanoseconds but overflows once the current time is
// added. Neither may turn into a deadline in the past that hides a pending kill or record.
const wait_case k_wait_cases[] = {
    {"zero_timeout_on_empty_queue",
     0,
     0,
     0,
     648,
     {GC_ERR_TIMEOUT},
     "Timeout elapsed while waiting for event"},
    {"kills_go_before_queued_data", 1, 2, 0, 648, {GC_ERR_ABORT, GC_ERR_ABORT, GC_ERR_SUCCESS}, ""},
    {"kill_before_waiting_ends_the_next_wait", 0, 1, GENTL_INFINITE, 648, {GC_ERR_ABORT}, ""},
    {"too_small_buffer",
     1,
     0,
     0,
     647,
     {GC_ERR_BUFFER_TOO_SMALL},
     "Buffer too small, expected 648 bytes (647 provided)"},
    {"overflowing_deadline_keeps_a_pending_kill", 0, 1, GENTL_INFINITE - 1, 648, {GC_ERR_ABORT}, ""},
    {"deadline_beyond_the_clock_range_still_delivers",
     1,
     0,
     std::uint64_t(std::numeric_limits<std::int64_t>::max()) / 1000000,
     648,
     {GC_ERR_SUCCESS},
     ""},
};

// EventFixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class EventWait : public EventFixture, public ::testing::WithParamInterface<wait_case> {};

TEST_P(EventWait, AnswersEachCallInOrder)
{
    const auto& row = GetParam();
    for (int i = 0; i < row.pushes; ++i)
        push(i);
    // The kills come after the pushes, so a kill that is delivered first has overtaken data that
    // was already queued.
    for (int i = 0; i < row.kills; ++i)
        ASSERT_TRUE(event->kill().ok());
    record_bytes record{};
    Error result;
    for (auto code : row.codes) {
        result = get(record, row.timeout, row.buffer_size);
        EXPECT_EQ(result.code, code);
    }
    EXPECT_EQ(result.message, row.last_message);
}

INSTANTIATE_TEST_SUITE_P(Table, EventWait, ::testing::ValuesIn(k_wait_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused call must not consume the record: after two failed reads the queue still holds one
// entry.
TEST_F(EventFixture, NullArgumentsAreRefusedBeforeAnythingIsWritten)
{
    push(1);
    std::size_t size = GenApiEvent::k_record_size;
    auto result = event->get_data(nullptr, &size, 0);
    EXPECT_EQ(result.code, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(result.message, "pBuffer == nullptr");
    record_bytes record{};
    result = event->get_data(record.data(), nullptr, 0);
    EXPECT_EQ(result.message, "piSize == nullptr");
    EXPECT_EQ(info_number(EVENT_NUM_IN_QUEUE), 1u) << "the record is still queued";
}

TEST_F(EventFixture, KillWakesAWaitingThread)
{
    auto waiter = std::async(std::launch::async, [&] {
        record_bytes record{};
        return get(record, GENTL_INFINITE);
    });
    // The kill counts even when it lands before the wait begins.
    ASSERT_TRUE(event->kill().ok());
    // The bounded wait turns a lost wakeup into a failed check, since the read itself has no
    // timeout.
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    const auto result = waiter.get();
    EXPECT_EQ(result.code, GC_ERR_ABORT);
    // Empty text is what separates a kill from a closed event, as both return GC_ERR_ABORT.
    EXPECT_TRUE(result.message.empty());
}

TEST_F(EventFixture, UnregisteringWhileAThreadWaitsEndsTheWaitAndRemovesTheHandle)
{
    std::atomic<bool> waiting{false};
    // The thread takes its own shared_ptr, so the event object outlives its removal from the
    // module while get_data is still running in it.
    auto waiter = std::async(std::launch::async, [&, keep = event] {
        record_bytes record{};
        std::size_t size = record.size();
        waiting = true;
        return keep->get_data(record.data(), &size, GENTL_INFINITE);
    });
    // The flag is set just before get_data, so unregistering may land shortly before the wait or
    // during it. The expected outcome is the same, because closing is a lasting state.
    ASSERT_TRUE(test_support::eventually([&] { return waiting.load(); }));
    ASSERT_TRUE(module.unregister_event(EVENT_MODULE).ok());
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    const auto result = waiter.get();
    EXPECT_EQ(result.code, GC_ERR_ABORT);
    EXPECT_EQ(result.message, "Event closed by parent.");
    // The handle no longer resolves although the fixture still owns the event object; the handle's
    // life ends with the registration, not with the last shared_ptr.
    EXPECT_EQ(HandleMap::instance().lookup_as<IEvent>(handle), nullptr);
    // A closed event stays closed.
    record_bytes record{};
    EXPECT_EQ(get(record, 0).message, "Event closed by parent.");
}

// One refused call. register_call picks between register_event and unregister_event, and
// null_handle matters only for the former.
struct registration_case {
    const char* name;
    bool register_call;
    EVENT_TYPE type;
    bool null_handle;
    GC_ERROR code;
    const char* message;
};

// After the fixture registered EVENT_MODULE.
const registration_case k_registration_cases[] = {
    {"register_twice", true, EVENT_MODULE, false, GC_ERR_RESOURCE_IN_USE, ""},
    {"register_unsupported_type", true, EVENT_NEW_BUFFER, false, GC_ERR_NOT_IMPLEMENTED, ""},
    {"register_null_handle", true, EVENT_ERROR, true, GC_ERR_INVALID_PARAMETER, "phEvent == nullptr"},
    {"unregister_unregistered", false, EVENT_ERROR, false, GC_ERR_NOT_INITIALIZED,
     "Event was not registered previously"},
    {"unregister_unsupported_type", false, EVENT_REMOTE_DEVICE, false, GC_ERR_NOT_IMPLEMENTED, ""},
};

class EventRegistration : public EventFixture, public ::testing::WithParamInterface<registration_case> {};

TEST_P(EventRegistration, RefusesWithTheExactCode)
{
    const auto& row = GetParam();
    EVENT_HANDLE second = nullptr;
    const auto result = row.register_call
                            ? module.register_event(row.type, row.null_handle ? nullptr : &second)
                            : module.unregister_event(row.type);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.message, row.message);
    // A refused registration must leave the caller's handle untouched. The unregister rows pass
    // trivially, as they do not use it.
    EXPECT_EQ(second, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, EventRegistration, ::testing::ValuesIn(k_registration_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Registering again must build a new event through the factory: the record pushed before does not
// reappear, and the fired count starts from 0.
TEST_F(EventFixture, UnregisteringTwiceAndRegisteringAgainMakesAFreshEvent)
{
    push(1);
    ASSERT_TRUE(module.unregister_event(EVENT_MODULE).ok());
    const auto second = module.unregister_event(EVENT_MODULE);
    EXPECT_EQ(second.code, GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(second.message, "Event was not registered previously");
    EXPECT_EQ(module.module_event.held(), nullptr);

    ASSERT_TRUE(module.register_event(EVENT_MODULE, &handle).ok());
    event = HandleMap::instance().lookup_as<IEvent>(handle);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(info_number(EVENT_NUM_FIRED), 0u);
    EXPECT_EQ(info_number(EVENT_NUM_IN_QUEUE), 0u);
}

// Of 1001 pushes, 1000 are kept and counted, so the push beyond the capacity does not raise the
// fired count either. Flushing empties the queue but leaves that count at 1000.
TEST_F(EventFixture, QueueHoldsAThousandRecordsAndFlushKeepsTheFiredCount)
{
    for (int i = 0; i < 1001; ++i)
        push(i);
    EXPECT_EQ(info_number(EVENT_NUM_IN_QUEUE), 1000u);
    EXPECT_EQ(info_number(EVENT_NUM_FIRED), 1000u);
    ASSERT_TRUE(event->flush().ok());
    EXPECT_EQ(info_number(EVENT_NUM_IN_QUEUE), 0u);
    EXPECT_EQ(info_number(EVENT_NUM_FIRED), 1000u);
    // The full record is 648 bytes and its data part 600, which leaves 48 bytes of header in front
    // of the data.
    EXPECT_EQ(info_number(EVENT_SIZE_MAX), 648u);
    EXPECT_EQ(info_number(EVENT_INFO_DATA_SIZE_MAX), 600u);

    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::int32_t event_type = -1;
    std::size_t size = sizeof(event_type);
    ASSERT_TRUE(event->get_info(EVENT_EVENT_TYPE, &type, &event_type, &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_INT32);
    EXPECT_EQ(event_type, EVENT_MODULE);
    EXPECT_EQ(event->get_info(EVENT_INFO_CUSTOM_ID, &type, &event_type, &size).code, GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(event->get_info(EVENT_NUM_FIRED, nullptr, &event_type, &size).message, "piType == nullptr");
}

// Pins the byte layout: the id at 0, the first optional value at 8 with its presence flag at 16,
// the second flag at 32, the data length at 40 and the data from 48 on. Consumers receive these
// raw bytes, so moving a field changes what they read.
TEST_F(EventFixture, GenApiRecordCarriesIdValuesAndCappedData)
{
    std::vector<std::uint8_t> data(700);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    // 700 bytes exceed the data area, so the record keeps the first 600 and stores 600 as the
    // length. The last byte kept has index 599 and value 599 - 512 = 87. Passing 7 sets the first
    // flag, and std::nullopt leaves the second at 0.
    module.module_event.held()->push_event(0x4001, data.data(), data.size(), 7, std::nullopt);
    record_bytes record{};
    ASSERT_TRUE(get(record, 0).ok());
    EXPECT_EQ(read_u64_le(&record[0]), 0x4001u);
    EXPECT_EQ(read_u64_le(&record[8]), 7u);
    EXPECT_EQ(record[16], 1);
    EXPECT_EQ(record[32], 0);
    EXPECT_EQ(read_u64_le(&record[40]), 600u);
    EXPECT_EQ(record[48 + 599], static_cast<std::uint8_t>(599));

    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<char, 16> id{};
    std::size_t size = id.size();
    ASSERT_TRUE(
        event->get_data_info(record.data(), record.size(), EVENT_DATA_ID, &type, id.data(), &size).ok());
    // The textual id is hexadecimal without a prefix, while the numeric query returns the same id
    // as a number: 0x4001 is 16385.
    EXPECT_STREQ(id.data(), "4001");
    std::uint64_t numeric = 0;
    size = sizeof(numeric);
    ASSERT_TRUE(
        event->get_data_info(record.data(), record.size(), EVENT_DATA_NUMID, &type, &numeric, &size).ok());
    EXPECT_EQ(numeric, 16385u);
    std::vector<std::uint8_t> value(700);
    size = value.size();
    ASSERT_TRUE(
        event->get_data_info(record.data(), record.size(), EVENT_DATA_VALUE, &type, value.data(), &size)
            .ok());
    EXPECT_EQ(type, INFO_DATATYPE_BUFFER);
    EXPECT_EQ(size, 600u);

    // A forged length never reads past the consumer's record.
    record[40] = 0xFF;
    // The two low length bytes now read 0xFFFF, or 65535. The answer must still be 600, the most
    // that the data area holds.
    record[41] = 0xFF;
    size = value.size();
    ASSERT_TRUE(
        event->get_data_info(record.data(), record.size(), EVENT_DATA_VALUE, &type, value.data(), &size)
            .ok());
    EXPECT_EQ(size, 600u);

    // One byte short of a full record is refused, even though the id itself would fit in the first
    // eight bytes.
    const auto small = event->get_data_info(record.data(), 647, EVENT_DATA_ID, &type, id.data(), &size);
    EXPECT_EQ(small.code, GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(small.message, "iInSize too small");
    EXPECT_EQ(event->get_data_info(nullptr, 648, EVENT_DATA_ID, &type, id.data(), &size).message,
              "pInBuffer == nullptr");
    EXPECT_EQ(event->get_data_info(record.data(), 648, EVENT_DATA_ID, &type, id.data(), nullptr).message,
              "piOutSize == nullptr");
    EXPECT_EQ(event->get_data_info(record.data(), 648, EVENT_DATA_CUSTOM_ID, &type, id.data(), &size).code,
              GC_ERR_NOT_IMPLEMENTED);
}

// An error record is 260 bytes: a 32-bit code followed by 256 bytes of text including the
// terminator. Two errors are queued, a short one for decoding and a long one for the truncation
// rule.
TEST(ErrorEventRecord, DeliversCodeAndTextAndAnswersItsDataInfo)
{
    event_module module;
    EVENT_HANDLE handle = nullptr;
    ASSERT_TRUE(module.register_event(EVENT_ERROR, &handle).ok());
    auto event = HandleMap::instance().lookup_as<IEvent>(handle);
    ASSERT_NE(event, nullptr);
    module.error_event.held()->push_error(-10000, "Device lost");
    module.error_event.held()->push_error(GC_ERR_IO, std::string(300, 'x'));

    std::array<std::uint8_t, 300> record{};
    std::size_t size = 259;
    // A buffer that is too small leaves the record queued, which is why the next call still
    // receives -10000.
    const auto small = event->get_data(record.data(), &size, 0);
    EXPECT_EQ(small.code, GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.message, "Buffer too small, expected 260 bytes (259 provided)");
    size = record.size();
    ASSERT_TRUE(event->get_data(record.data(), &size, 0).ok());
    // The size is reduced from the 300 bytes offered to the 260 bytes written.
    EXPECT_EQ(size, 260u);
    std::int32_t code = 0;
    std::memcpy(&code, record.data(), sizeof(code));
    EXPECT_EQ(code, -10000);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 4), "Device lost");

    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::uint64_t numeric = 0;
    std::size_t out_size = sizeof(numeric);
    ASSERT_TRUE(event->get_data_info(record.data(), 260, EVENT_DATA_NUMID, &type, &numeric, &out_size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_UINT64);
    // The negative code is sign-extended to 64 bits before it is read as unsigned: 10000 is
    // 0x2710, so the low 16 bits become 0xD8F0 and the upper 48 bits are all ones.
    EXPECT_EQ(numeric, 0xFFFFFFFFFFFFD8F0u);
    std::int32_t id = 0;
    out_size = sizeof(id);
    ASSERT_TRUE(event->get_data_info(record.data(), 260, EVENT_DATA_ID, &type, &id, &out_size).ok());
    EXPECT_EQ(id, -10000);
    std::array<char, 300> text{};
    out_size = text.size();
    ASSERT_TRUE(
        event->get_data_info(record.data(), 260, EVENT_DATA_VALUE, &type, text.data(), &out_size).ok());
    EXPECT_STREQ(text.data(), "Device lost");
    // ErrorEvent answers a short input record with GC_ERR_BUFFER_TOO_SMALL, whereas GenApiEvent
    // uses GC_ERR_INVALID_PARAMETER for the same mistake.
    const auto short_record = event->get_data_info(record.data(), 259, EVENT_DATA_ID, &type, &id, &out_size);
    EXPECT_EQ(short_record.code, GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_record.message, "Buffer too small, expected 260 bytes (259 provided)");

    // A long text is cut to 255 characters and stays terminated.
    size = record.size();
    ASSERT_TRUE(event->get_data(record.data(), &size, 0).ok());
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(record.data() + 4)), 255u);
    // Even a record the consumer left unterminated is read within its bounds.
    std::memset(record.data() + 4, 'y', 256);
    out_size = text.size();
    ASSERT_TRUE(
        event->get_data_info(record.data(), 260, EVENT_DATA_VALUE, &type, text.data(), &out_size).ok());
    // The 256 text bytes no longer contain a terminator, so reading stops at the end of the field
    // and one is added, giving 257.
    EXPECT_EQ(out_size, 257u);

    INFO_DATATYPE info_type = INFO_DATATYPE_UNKNOWN;
    std::size_t max_size = 0;
    std::size_t info_size = sizeof(max_size);
    ASSERT_TRUE(event->get_info(EVENT_SIZE_MAX, &info_type, &max_size, &info_size).ok());
    EXPECT_EQ(max_size, 260u);
    ASSERT_TRUE(event->get_info(EVENT_INFO_DATA_SIZE_MAX, &info_type, &max_size, &info_size).ok());
    EXPECT_EQ(max_size, 256u);
}

// Destroying the module without unregistering must close its events and drop their handles. The
// kept pointer remains usable and reports the closed state.
TEST(EventSourceLifetime, TheModulesEndReleasesRegisteredEvents)
{
    std::shared_ptr<IEvent> kept;
    EVENT_HANDLE handle = nullptr;
    {
        event_module module;
        ASSERT_TRUE(module.register_event(EVENT_ERROR, &handle).ok());
        kept = HandleMap::instance().lookup_as<IEvent>(handle);
        ASSERT_NE(kept, nullptr);
    }
    EXPECT_EQ(HandleMap::instance().lookup_as<IEvent>(handle), nullptr);
    std::array<std::uint8_t, 260> record{};
    std::size_t size = record.size();
    // With an infinite timeout this call returns only because a closed event does not wait.
    EXPECT_EQ(kept->get_data(record.data(), &size, GENTL_INFINITE).message, "Event closed by parent.");
}

// Pushers, waiters, a killer and a final unregister on one event: every
// record is delivered exactly once and every waiter ends.
TEST(EventStress, PushersWaitersKillsAndUnregisterRunTogether)
{
    // Two pushers with 400 records each make 800 in total, below the queue capacity of 1000. No
    // record can be dropped for lack of room, however slowly the waiters run, so the exact count
    // at the end is justified.
    constexpr int k_pushers = 2;
    constexpr int k_per_pusher = 400;
    constexpr int k_waiters = 3;
    event_module module;
    EVENT_HANDLE handle = nullptr;
    ASSERT_TRUE(module.register_event(EVENT_MODULE, &handle).ok());
    auto event = HandleMap::instance().lookup_as<IEvent>(handle);
    ASSERT_NE(event, nullptr);

    std::mutex delivered_mutex;
    std::multiset<std::uint64_t> delivered;
    std::atomic<int> delivered_count{0};
    std::atomic<int> ended{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < k_waiters; ++w)
        threads.emplace_back([&, event] {
            record_bytes record{};
            for (;;) {
                std::size_t size = record.size();
                const auto result = event->get_data(record.data(), &size, 50);
                // Only an abort with text means that the event was closed. A kill has empty text
                // and, like a timeout, just sends the waiter back for another read.
                if (result.code == GC_ERR_ABORT && !result.message.empty())
                    break;
                if (!result.ok())
                    continue;
                // The set and the counter are updated under one lock, with the insertion first, so
                // a count of 800 implies that 800 ids are in the set.
                std::lock_guard lock(delivered_mutex);
                delivered.insert(read_u64_le(record.data()));
                ++delivered_count;
            }
            ++ended;
        });
    for (int p = 0; p < k_pushers; ++p)
        threads.emplace_back([&, p] {
            // Each pusher has its own id range, 0 to 399 and 400 to 799, so a repeated id can only
            // come from a double delivery. held() is checked on each turn because it is null after
            // unregistering.
            for (int i = 0; i < k_per_pusher; ++i)
                if (auto target = module.module_event.held())
                    target->push_event(static_cast<std::uint64_t>(p * k_per_pusher + i), nullptr, 0);
        });
    threads.emplace_back([&, event] {
        for (int i = 0; i < 100; ++i)
            (void)event->kill();
    });

    // Unregistering has to wait for the last delivery, because closing the event ends the waiters
    // and records still queued would not be counted.
    ASSERT_TRUE(test_support::eventually([&] { return delivered_count.load() == k_pushers * k_per_pusher; }));
    ASSERT_TRUE(module.unregister_event(EVENT_MODULE).ok());
    ASSERT_TRUE(test_support::eventually([&] { return ended.load() == k_waiters; }));
    // Destroying the jthreads joins them, so no thread touches the results during the final
    // checks.
    threads.clear();

    std::lock_guard lock(delivered_mutex);
    EXPECT_EQ(delivered.size(), std::size_t(k_pushers * k_per_pusher));
    // The total alone could hide one lost record behind one duplicate, so each id is also required
    // exactly once.
    for (std::uint64_t id = 0; id < k_pushers * k_per_pusher; ++id)
        EXPECT_EQ(delivered.count(id), 1u) << id;
}

} // namespace

/*
 * Feeds made-up frames through a real DataStreamImpl so that tests can follow a buffer from
 * announcement to the new-buffer event. A buffer queued through stream_harness is popped by
 * test_stream, filled with a pattern derived from its frame id and moved to the output queue, and
 * take then fetches it from the registered event. deliver_one does this in one step, for the test
 * or for the thread in run; take_one and finish split it, to hold a buffer in mid-frame. The
 * harness also changes a library-wide flag for its lifetime, so harnesses that overlap must be
 * destroyed in reverse order.
 */
#include "stream_fixture.h"

#include <chrono>

#include <gtest/gtest.h>

#include "gentl_producer/HandleMap.h"
#include "gentl_producer/library_state.h"

namespace ds_support {

using namespace GenTL;
using namespace GenTL::Producer;

namespace {

Error stub_not_implemented()
{
    return {GC_ERR_NOT_IMPLEMENTED, {}};
}

} // namespace

Error stub_system::get_info(TL_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) { return stub_not_implemented(); }
Error stub_system::get_num_interfaces(std::uint32_t*) { return stub_not_implemented(); }
Error stub_system::get_interface_id(std::uint32_t, char*, std::size_t*) { return stub_not_implemented(); }
Error stub_system::get_interface_info(const char*, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return stub_not_implemented();
}
Error stub_system::open_interface(const char*, IF_HANDLE*) { return stub_not_implemented(); }
Error stub_system::update_interface_list(bool8_t*, std::uint64_t) { return stub_not_implemented(); }
Error stub_system::close_interface(IInterface&) { return stub_not_implemented(); }

Error stub_interface::get_info(INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return stub_not_implemented();
}
Error stub_interface::get_num_devices(std::uint32_t*) { return stub_not_implemented(); }
Error stub_interface::get_device_id(std::uint32_t, char*, std::size_t*) { return stub_not_implemented(); }
Error stub_interface::update_device_list(bool8_t*, std::uint64_t) { return stub_not_implemented(); }
Error stub_interface::get_device_info(const char*, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*)
{
    return stub_not_implemented();
}
Error stub_interface::open_device(const char*, DEVICE_ACCESS_FLAGS, DEV_HANDLE*) { return stub_not_implemented(); }
Error stub_interface::get_parent_tl(TL_HANDLE*) { return stub_not_implemented(); }
Error stub_interface::close_device(IDevice&) { return stub_not_implemented(); }

Error stub_device::get_port(PORT_HANDLE*) { return stub_not_implemented(); }
Error stub_device::get_num_data_streams(std::uint32_t*) { return stub_not_implemented(); }
Error stub_device::get_data_stream_id(std::uint32_t, char*, std::size_t*) { return stub_not_implemented(); }
Error stub_device::open_data_stream(const char*, DS_HANDLE*) { return stub_not_implemented(); }
Error stub_device::get_info(DEVICE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) { return stub_not_implemented(); }
Error stub_device::get_parent_if(IF_HANDLE*) { return stub_not_implemented(); }
Error stub_device::close_data_stream(IDataStream&) { return stub_not_implemented(); }

std::uint8_t frame_byte(std::uint64_t frame_id, std::size_t index)
{
    // Frame 2 at index 5 gives 2 * 31 + 5 = 67. Consecutive frames differ by 31 at every index, so
    // a mixed-up frame shows in any byte; the pattern repeats only for ids 256 apart.
    return static_cast<std::uint8_t>((frame_id * 31 + index) & 0xFF);
}

test_stream::test_stream(IDevice& device, std::string id) : DataStreamImpl(device, std::move(id)) {}

// Stops while this class is still whole: once the base destructor runs, a virtual call to
// stop_filling would no longer arrive here. A destructor cannot report the result, so it is
// dropped.
test_stream::~test_stream()
{
    if (has_pending_state())
        (void)stop_acquisition(ACQ_STOP_FLAGS_KILL);
}

Error test_stream::start_filling()
{
    // Counts attempts, including those that start_failure makes fail. That error is not used up,
    // so starts keep failing until the test resets it.
    ++starts;
    if (!start_failure.ok())
        return start_failure;
    if (threaded)
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    return {};
}

void test_stream::stop_filling(ACQ_STOP_FLAGS)
{
    ++stops;
    if (m_thread.joinable()) {
        // The stop request comes before the notification, so the woken thread sees it in its loop
        // condition.
        m_thread.request_stop();
        {
            // Held only for the notification. The thread must retake this mutex to leave its wait,
            // so joining with it held would deadlock.
            std::lock_guard lock(m_wake_mutex);
            m_wake.notify_all();
        }
        m_thread.join();
    }
}

void test_stream::sync_filling()
{
    ++syncs;
    // Taking the lock waits until a deliver_one in progress has finished. A buffer held through
    // take_one is not waited for, because take_one does not lock.
    std::lock_guard lock(m_fill_mutex);
}

void test_stream::queue_changed_hook()
{
    ++queue_changes;
    // Runs before m_wake_mutex is taken, so the test's callback does not hold up the filler's
    // wait. The check is needed because calling an empty std::function throws.
    if (on_queue_changed)
        on_queue_changed();
    std::lock_guard lock(m_wake_mutex);
    m_wake.notify_all();
}

void test_stream::fill(Buffer& buffer)
{
    const std::uint64_t frame_id = next_frame_id++;
    const auto memory = buffer.memory();
    // Stops at the shorter of buffer and payload, so nothing is written past the end. A 5000-byte
    // buffer keeps its last 904 bytes unchanged.
    for (std::size_t i = 0; i < memory.size() && i < k_payload_size; ++i)
        memory[i] = frame_byte(frame_id, i);
    buffer.set_size_filled(k_payload_size);
    Buffer::frame_fields frame;
    frame.frame_id = frame_id;
    frame.timestamp = frame_id * 1000;
    frame.width = k_width;
    // 4096 / 64 gives 64 lines at one byte per pixel.
    frame.height = k_payload_size / k_width;
    frame.pixel_format = 0x01080001; // Mono8
    frame.pixel_format_namespace = PIXELFORMAT_NAMESPACE_PFNC_32BIT;
    frame.data_size = k_payload_size;
    frame.payload_status = Buffer::k_payload_complete;
    buffer.set_frame(frame);
}

bool test_stream::deliver_one(bool count_loss)
{
    std::lock_guard lock(m_fill_mutex);
    // With no buffer available no frame id is used up, because fill draws the id; delivered ids
    // therefore have no gaps.
    Buffer* buffer = try_pop_input_buffer(count_loss);
    if (buffer == nullptr)
        return false;
    fill(*buffer);
    // Must follow fill, since a consumer may read the buffer as soon as it is in the output queue.
    queue_buffer_from_filling_to_output(buffer);
    return true;
}

Buffer* test_stream::take_one()
{
    return try_pop_input_buffer(false);
}

// The buffer must be a non-null result of take_one. Its frame id is drawn here, so a frame
// delivered in between gets the lower id.
void test_stream::finish(Buffer* buffer)
{
    fill(*buffer);
    queue_buffer_from_filling_to_output(buffer);
}

void test_stream::run(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        // Keeps delivering without sleeping while buffers are queued, and waits only when none
        // could be taken.
        if (deliver_one(false))
            continue;
        // Woken by a queue change; the bound only matters when a queue
        // happened while the operation mutex was held by someone else.
        std::unique_lock lock(m_wake_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(1));
    }
}

stream_harness::stream_harness(bool allow_fewer_buffers)
    : stream(std::make_shared<test_stream>(device)), m_saved_allow(g_bAllowFewerAnnouncedBuffers.load())
{
    g_bAllowFewerAnnouncedBuffers = allow_fewer_buffers ? 1 : 0;
}

stream_harness::~stream_harness()
{
    // The order matters: announced buffers point into m_memory, which as a later member would
    // otherwise be freed before the stream. The flag is restored last, so the stream's teardown
    // still runs under the test's setting.
    event.reset();
    stream.reset();
    g_bAllowFewerAnnouncedBuffers = m_saved_allow;
}

BUFFER_HANDLE stream_harness::announce(std::size_t size, void* user)
{
    // The blocks stay in place when the vector grows, since only the owning pointers move. For
    // size 0 one byte is allocated, but the announced size stays 0.
    m_memory.push_back(std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size));
    BUFFER_HANDLE handle = nullptr;
    const auto result = stream->announce_buffer(m_memory.back().get(), size, user, &handle);
    EXPECT_TRUE(result.ok()) << result.message;
    return handle;
}

std::vector<BUFFER_HANDLE> stream_harness::announce_many(std::size_t count)
{
    std::vector<BUFFER_HANDLE> handles;
    for (std::size_t i = 0; i < count; ++i)
        handles.push_back(announce());
    return handles;
}

BUFFER_HANDLE stream_harness::alloc(std::size_t size, void* user)
{
    BUFFER_HANDLE handle = nullptr;
    const auto result = stream->alloc_and_announce_buffer(size, user, &handle);
    EXPECT_TRUE(result.ok()) << result.message;
    return handle;
}

void stream_harness::queue(BUFFER_HANDLE buffer)
{
    const auto result = stream->queue_buffer(buffer);
    EXPECT_TRUE(result.ok()) << result.message;
}

std::uint64_t stream_harness::stream_number(STREAM_INFO_CMD command)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    // Starts at zero so that an answer narrower than 8 bytes still reads correctly on a
    // little-endian machine.
    std::uint64_t value = 0;
    std::size_t size = sizeof(value);
    const auto result = stream->get_info(command, &type, &value, &size);
    EXPECT_TRUE(result.ok()) << command;
    return value;
}

std::uint64_t stream_harness::buffer_number(BUFFER_HANDLE buffer, BUFFER_INFO_CMD command)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::uint64_t value = 0;
    std::size_t size = sizeof(value);
    const auto result = stream->get_buffer_info(buffer, command, &type, &value, &size);
    EXPECT_TRUE(result.ok()) << command;
    return value;
}

bool stream_harness::grabbing()
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    // Starts nonzero so that false has to come from get_info; starting at 0, a value never written
    // would pass for not grabbing.
    bool8_t value = 0xFF;
    std::size_t size = sizeof(value);
    EXPECT_TRUE(stream->get_info(STREAM_INFO_IS_GRABBING, &type, &value, &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
    return value != 0;
}

std::shared_ptr<IEvent> stream_harness::register_new_buffer()
{
    EVENT_HANDLE handle = nullptr;
    const auto result = stream->register_event(EVENT_NEW_BUFFER, &handle);
    EXPECT_TRUE(result.ok()) << result.message;
    // Turns the handle into the shared object that take and event_number use, so this method must
    // run before either of them.
    event = HandleMap::instance().lookup_as<IEvent>(handle);
    EXPECT_NE(event, nullptr);
    return event;
}

BUFFER_HANDLE stream_harness::take(std::uint64_t timeout_ms, Error* result)
{
    EVENT_NEW_BUFFER_DATA data{};
    std::size_t size = sizeof(data);
    auto answer = event->get_data(&data, &size, timeout_ms);
    // Saved first because answer may be moved from below.
    const bool ok = answer.ok();
    if (result != nullptr)
        *result = std::move(answer);
    return ok ? data.BufferHandle : nullptr;
}

std::uint64_t stream_harness::event_number(EVENT_INFO_CMD command)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::uint64_t value = 0;
    std::size_t size = sizeof(value);
    EXPECT_TRUE(event->get_info(command, &type, &value, &size).ok());
    return value;
}

} // namespace ds_support

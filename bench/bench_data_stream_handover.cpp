// The hand-over of one filled buffer inside the producer: a filler thread
// takes a queued buffer from the data stream, writes its frame fields and
// delivers it; the consumer (the benchmark's thread) returns from the
// new-buffer event's wait and queues the buffer again. No pixel is copied on
// this path, so its time per buffer stays flat while the frame grows: the
// run reports it as a ratio to one memcpy of the frame, measured in the same
// run (ratio_to_memcpy falls from 1080p to 4K). BGR8 frames.
//
// The same hand-over through the C exports, as a consumer calls them for
// every frame (EventGetData, three DSGetBufferInfo, DSQueueBuffer), gives
// what the exports' own frame adds per buffer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "gentl_producer/DataStreamImpl.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/gentl_exports.h"
#include "gentl_producer/IInterface.h"
#include "gentl_producer/ISystem.h"
#include "gentl_producer/library_state.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;

// Keeps three buffers circulating between two threads and times each round trip. The stub system,
// interface and device exist so that the stream has parents to refer to; bench_stream adds a
// filler thread to the stream implementation. The buffers are queued and the new-buffer event
// registered before acquisition starts. After that each benchmark iteration waits for one
// delivered buffer and queues it again, which gives the filler its next work. Teardown begins by
// stopping acquisition, and only then are the handle and the event given up.
constexpr std::size_t k_buffers = 3;

Error bench_not_implemented()
{
    return {GC_ERR_NOT_IMPLEMENTED, {}};
}

// The stream's parents; they only describe the transport layer.
class bench_system final : public ISystem {
public:
    Error get_info(TL_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override { return bench_not_implemented(); }
    Error get_num_interfaces(std::uint32_t*) override { return bench_not_implemented(); }
    Error get_interface_id(std::uint32_t, char*, std::size_t*) override { return bench_not_implemented(); }
    Error get_interface_info(const char*, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override
    {
        return bench_not_implemented();
    }
    Error open_interface(const char*, IF_HANDLE*) override { return bench_not_implemented(); }
    Error update_interface_list(bool8_t*, std::uint64_t) override { return bench_not_implemented(); }
    void close() override {}
    Error close_interface(IInterface&) override { return bench_not_implemented(); }
    TransportLayerInfo get_transport_layer_info() override { return {"Bench", "Bench", "Bench", "1.0", "Custom", "Bench"}; }
};

class bench_interface final : public IInterface {
public:
    Error get_info(INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override { return bench_not_implemented(); }
    Error get_num_devices(std::uint32_t*) override { return bench_not_implemented(); }
    Error get_device_id(std::uint32_t, char*, std::size_t*) override { return bench_not_implemented(); }
    Error update_device_list(bool8_t*, std::uint64_t) override { return bench_not_implemented(); }
    Error get_device_info(const char*, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override
    {
        return bench_not_implemented();
    }
    Error open_device(const char*, DEVICE_ACCESS_FLAGS, DEV_HANDLE*) override { return bench_not_implemented(); }
    Error get_parent_tl(TL_HANDLE*) override { return bench_not_implemented(); }
    std::string get_id() override { return "if0"; }
    ISystem& parent_system() override { return m_system; }
    void close() override {}
    Error close_device(IDevice&) override { return bench_not_implemented(); }

private:
    // Held by value, so the reference from parent_system() stays valid as long as the interface,
    // which bench_device in turn holds by value.
    bench_system m_system;
};

class bench_device final : public IDevice {
public:
    Error get_port(PORT_HANDLE*) override { return bench_not_implemented(); }
    Error get_num_data_streams(std::uint32_t*) override { return bench_not_implemented(); }
    Error get_data_stream_id(std::uint32_t, char*, std::size_t*) override { return bench_not_implemented(); }
    Error open_data_stream(const char*, DS_HANDLE*) override { return bench_not_implemented(); }
    Error get_info(DEVICE_INFO_CMD, INFO_DATATYPE*, void*, std::size_t*) override { return bench_not_implemented(); }
    Error get_parent_if(IF_HANDLE*) override { return bench_not_implemented(); }
    std::string get_id() override { return "dev0"; }
    IInterface& parent_interface() override { return m_interface; }
    Error close_data_stream(IDataStream&) override { return bench_not_implemented(); }

private:
    bench_interface m_interface;
};

// A filler thread that delivers each queued buffer as a complete frame,
// woken by every queue change.
class bench_stream final : public DataStreamImpl {
public:
    bench_stream(IDevice& device, std::size_t frame_size) : DataStreamImpl(device, "Stream0"), m_frame_size(frame_size)
    {
        // The minimum equals the number stream_hand_over announces, so the two must change
        // together.
        set_min_announced_buffers_required(k_buffers);
    }

    ~bench_stream() override
    {
        // The stop has to happen in this destructor: once it has finished, virtual calls from the
        // base class no longer reach the overrides below, and the members they use are gone.
        if (has_pending_state())
            (void)stop_acquisition(ACQ_STOP_FLAGS_KILL);
    }

    std::size_t get_payload_size() override { return m_frame_size; }

    // Frame numbering and the seen count are locals of run(), so each start begins afresh with
    // frame 1.
    Error start_filling() override
    {
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
        return {};
    }

    // Needs a thread started by start_filling, because join() throws on a jthread that is not
    // joinable. On return the filler has left run() and holds no buffer.
    void stop_filling(ACQ_STOP_FLAGS) override
    {
        m_thread.request_stop();
        {
            // Taking the mutex after the stop request closes a gap: the filler has either not yet
            // tested its condition, and will see the request, or is already asleep and gets the
            // notification. The lock ends before join(), since the filler needs this mutex to come
            // out of its wait.
            std::lock_guard lock(m_mutex);
            m_wake.notify_all();
        }
        m_thread.join();
    }

    // The empty critical section is a barrier: it returns once a buffer the filler held at the
    // time of the call has been delivered. It does not keep the filler from taking another one
    // afterwards.
    void sync_filling() override { std::lock_guard lock(m_fill_mutex); }

    void queue_changed_hook() override
    {
        std::lock_guard lock(m_mutex);
        // A count instead of a flag: a change made while the filler is busy still differs from its
        // seen value later, so the wake-up is not lost.
        ++m_queue_changes;
        m_wake.notify_all();
    }

private:
    void run(std::stop_token stop)
    {
        std::uint64_t frame_id = 0;
        std::uint64_t seen = 0;
        while (!stop.stop_requested()) {
            {
                // Covers taking, filling and delivering as one step, and is released before the
                // wait below, so sync_filling never has to wait for a sleeping filler.
                std::lock_guard fill(m_fill_mutex);
                if (Buffer* buffer = try_pop_input_buffer(true)) {
                    Buffer::frame_fields frame;
                    frame.frame_id = ++frame_id;
                    frame.data_size = m_frame_size;
                    frame.payload_status = Buffer::k_payload_complete;
                    // The fields and the filled size are written before delivery, because from
                    // then on the consumer may read the buffer and queue it again.
                    buffer->set_frame(frame);
                    buffer->set_size_filled(m_frame_size);
                    queue_buffer_from_filling_to_output(buffer);
                    // Goes straight for the next queued buffer; the filler sleeps only after a pop
                    // has returned null.
                    continue;
                }
            }
            std::unique_lock lock(m_mutex);
            // With seen at 0 and the count at 3, the wait returns at once and costs one more look
            // at the queue; with both at 3 it sleeps. The one-millisecond limit makes the filler
            // look again even without a notification.
            m_wake.wait_for(lock, std::chrono::milliseconds(1), [&] {
                return m_queue_changes != seen || stop.stop_requested();
            });
            seen = m_queue_changes;
        }
    }

    std::size_t m_frame_size;
    std::mutex m_fill_mutex; // held while the filler holds a buffer
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::uint64_t m_queue_changes = 0; // guarded by m_mutex
    // Declared last so that it is destroyed first: its destructor requests a stop and joins while
    // the mutexes and the condition variable still exist.
    std::jthread m_thread;
};

std::size_t bgr8_bytes(const benchmark::State& state)
{
    // Three bytes per pixel without line padding: 1920 x 1080 gives 6,220,800 bytes, 3840 x 2160
    // gives 24,883,200.
    return static_cast<std::size_t>(state.range(0) * state.range(1) * 3);
}

// The fastest of a few copies of one frame, in nanoseconds.
double memcpy_nanoseconds(std::size_t size)
{
    // Filling both vectors touches their memory beforehand, so the first timed copy does not pay
    // for mapping pages.
    std::vector<std::uint8_t> source(size, 0x5A);
    std::vector<std::uint8_t> target(size, 0);
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        std::memcpy(target.data(), source.data(), size);
        benchmark::ClobberMemory();
        const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin);
        // The first round sets the value; a minimum taken against the initial 0 would stay 0.
        best = i == 0 ? elapsed.count() : std::min(best, elapsed.count());
    }
    return best;
}

// The buffer goes back to the stream through its module object, or through
// the exports with the information a consumer reads about every frame.
enum class consumer_calls { module_object, exports };

bool take_and_queue_through_exports(void* stream_handle, void* event_handle)
{
    EVENT_NEW_BUFFER_DATA data{};
    // Set to the capacity of data before the call, which takes it by pointer.
    std::size_t data_size = sizeof(data);
    if (EventGetData(event_handle, &data, &data_size, GENTL_INFINITE) != GC_ERR_SUCCESS)
        return false;
    for (const BUFFER_INFO_CMD command :
         {BUFFER_INFO_SIZE_FILLED, BUFFER_INFO_PIXELFORMAT, BUFFER_INFO_FRAMEID}) {
        // Value and size are set anew for each command, so nothing carries over from the previous
        // query.
        std::uint64_t value = 0;
        std::size_t size = command == BUFFER_INFO_SIZE_FILLED ? sizeof(std::size_t) : sizeof(value);
        INFO_DATATYPE type = 0;
        if (DSGetBufferInfo(stream_handle, data.BufferHandle, command, &type, &value, &size) !=
            GC_ERR_SUCCESS)
            return false;
        benchmark::DoNotOptimize(value);
    }
    return DSQueueBuffer(stream_handle, data.BufferHandle) == GC_ERR_SUCCESS;
}

void stream_hand_over(benchmark::State& state, consumer_calls calls)
{
    const std::size_t size = bgr8_bytes(state);
    // Measured before the stream exists, so the filler thread does not compete with the copy.
    const double copy_ns = memcpy_nanoseconds(size);

    bench_device device;
    auto stream = std::make_shared<bench_stream>(device, size);
    std::vector<BUFFER_HANDLE> buffers(k_buffers);
    for (auto& buffer : buffers) {
        if (!stream->alloc_and_announce_buffer(size, nullptr, &buffer).ok() || !stream->queue_buffer(buffer).ok()) {
            state.SkipWithError("could not announce and queue the buffers");
            return;
        }
    }
    EVENT_HANDLE event_handle = nullptr;
    if (!stream->register_event(EVENT_NEW_BUFFER, &event_handle).ok()) {
        state.SkipWithError("could not register the new-buffer event");
        return;
    }
    // Looked up once outside the timed loop, so the module_object variant calls the event
    // directly.
    auto event = HandleMap::instance().lookup_as<IEvent>(event_handle);
    // The exports answer only an initialised library and a registered stream.
    g_iInitCount = 1;
    void* const stream_handle = HandleMap::instance().add("bench_stream", stream, handle_kind_data_stream);
    if (!stream->start_acquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE).ok()) {
        state.SkipWithError("could not start");
        return;
    }

    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool handed_over = false;
        if (calls == consumer_calls::exports) {
            handed_over = take_and_queue_through_exports(stream_handle, event_handle);
        } else {
            EVENT_NEW_BUFFER_DATA data{};
            std::size_t data_size = sizeof(data);
            // The short-circuit queues a buffer only when the wait succeeded; otherwise data holds
            // no delivered handle.
            handed_over = event->get_data(&data, &data_size, GENTL_INFINITE).ok() &&
                          stream->queue_buffer(data.BufferHandle).ok();
        }
        if (!handed_over) {
            state.SkipWithError("hand-over failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
    }
    // Read before the teardown, so stopping the stream is not counted.
    const double total_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    (void)stream->stop_acquisition(ACQ_STOP_FLAGS_DEFAULT);
    HandleMap::instance().remove(stream_handle);
    g_iInitCount = 0;
    event.reset();
    (void)stream->unregister_event(EVENT_NEW_BUFFER);

    // The guards here and on the ratio avoid division by zero. For example, 3,000,000 ns over
    // 1,000 iterations is 3,000 ns per buffer; against a 600,000 ns copy the ratio is 0.005.
    const double per_buffer_ns = state.iterations() > 0 ? total_ns / static_cast<double>(state.iterations()) : 0;
    state.counters["ns_per_buffer"] = per_buffer_ns;
    state.counters["memcpy_ns"] = copy_ns;
    state.counters["ratio_to_memcpy"] = copy_ns > 0 ? per_buffer_ns / copy_ns : 0;
}

} // namespace

// Real time is used because this thread may spend much of an iteration blocked while the filler
// works, which its own CPU time would not show.
BENCHMARK_CAPTURE(stream_hand_over, module_object, consumer_calls::module_object)
    ->ArgNames({"width", "height"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseRealTime();
BENCHMARK_CAPTURE(stream_hand_over, exports, consumer_calls::exports)
    ->ArgNames({"width", "height"})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->UseRealTime();

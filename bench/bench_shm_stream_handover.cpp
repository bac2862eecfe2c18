// The producer's side of a frame's road from a service slot into a GenTL
// buffer: the shared-memory data stream's thread wakes on the semaphore,
// asks the service for the ready slot, checks its header, copies the frame
// into the next queued buffer, hands the slot back and delivers the buffer.
// The service is an in-process scripted one on the real RPC endpoint; the
// benchmark's thread plays both the service's deliverer (one answer and one
// post per frame) and the consumer (waits for the buffer, queues it again).
// Reported: the CPU time of the stream thread alone per frame, and its
// ratio to one memcpy of the frame measured in the same run. BGR8 frames.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include "gds_helper/property_store_map.h"
#include "gds_helper/shm_block.h"
#include "gds_shared/shm_software_properties.h"
#include "gentl_producer/HandleMap.h"
#include "gentl_producer/IEvent.h"
#include "v4l2drv_gentl_producer/device_instance.h"
#include "v4l2drv_gentl_producer/interface_instance.h"
#include "v4l2drv_gentl_producer/system_instance.h"

#include "../tests/gds_gentl_producer/fake_device.h"

namespace {

using GenTL::Producer::HandleMap;

constexpr std::size_t k_handover_buffers = 5;
constexpr std::size_t k_handover_slots = 2;

std::set<int> task_ids()
{
    std::set<int> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.')
                ids.insert(std::stoi(entry->d_name));
        ::closedir(tasks);
    }
    return ids;
}

// Nanoseconds a thread of this process has run on a CPU; -1 when unknown.
double thread_cpu_ns(int tid)
{
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = -1;
    if (!(schedstat >> ns))
        return -1;
    return ns;
}

// The fastest of a few copies of one frame, in nanoseconds.
double frame_memcpy_ns(std::size_t size)
{
    std::vector<std::uint8_t> source(size, 0x5A);
    std::vector<std::uint8_t> target(size, 0);
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        std::memcpy(target.data(), source.data(), size);
        benchmark::ClobberMemory();
        const auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin);
        best = i == 0 ? elapsed.count() : std::min(best, elapsed.count());
    }
    return best;
}

// The scripted service, one system, interface and device, and the stream.
struct handover_rig {
    explicit handover_rig(std::size_t frame_size) : slots(k_handover_slots, 64 + frame_size)
    {
        register_producer_converters();
        interface_info interface_record;
        interface_record.id = "if0";
        interface_record.display_name = "Adapter 0";
        interface_record.tl_type = "UVC";
        script.interfaces = {interface_record};
        device_info device_record;
        device_record.id = "cam";
        device_record.model_name = "Model";
        device_record.status = 2;
        script.devices = {device_record};
        // The producer maps the device's software-property block at open, as
        // with a real service; without one it would log a failure each time.
        if (props && gds_shared::init_software_properties(props->data()) != nullptr)
            device.info.software_properties_block_name = props->name();
        script.open_device_answer = [this]() -> std::expected<std::shared_ptr<device_service>, std::error_code> {
            return std::make_shared<fake_device>(device, channel);
        };
        channel.open_info = slots.open_info();
    }

    std::string open(std::size_t frame_size)
    {
        if (!slots.ready(k_handover_slots) || service.started())
            return "no slots or no service";
        auto created = v4l2drv::gentl::system_instance::create(tl, settings, service.id());
        if (!created)
            return created.error().message;
        system = *created;
        GenTL::IF_HANDLE if_handle = nullptr;
        if (!system->update_interface_list(nullptr, 0).ok() || !system->open_interface("if0", &if_handle).ok())
            return "no interface";
        auto interface = HandleMap::instance().lookup_as<GenTL::Producer::IInterface>(if_handle);
        GenTL::DEV_HANDLE dev_handle = nullptr;
        if (!interface->update_device_list(nullptr, 0).ok() ||
            !interface->open_device("cam", GenTL::DEVICE_ACCESS_CONTROL, &dev_handle).ok())
            return "no device";
        auto dev = HandleMap::instance().lookup_as<GenTL::Producer::IDevice>(dev_handle);
        GenTL::DS_HANDLE ds_handle = nullptr;
        if (!dev->open_data_stream("cam/Stream0", &ds_handle).ok())
            return "no stream";
        stream = std::dynamic_pointer_cast<GenTL::Producer::DataStreamImpl>(
            HandleMap::instance().lookup_as<GenTL::Producer::IDataStream>(ds_handle));
        if (!stream)
            return "no stream object";
        for (std::size_t i = 0; i < k_handover_buffers; ++i) {
            GenTL::BUFFER_HANDLE buffer = nullptr;
            if (!stream->alloc_and_announce_buffer(frame_size, nullptr, &buffer).ok() ||
                !stream->queue_buffer(buffer).ok())
                return "no buffers";
        }
        GenTL::EVENT_HANDLE event_handle = nullptr;
        if (!stream->register_event(GenTL::EVENT_NEW_BUFFER, &event_handle).ok())
            return "no event";
        event = HandleMap::instance().lookup_as<GenTL::Producer::IEvent>(event_handle);
        auto header = slot_header(frame_size, 0, 0x02180015, 0, 0);
        for (std::size_t id = 0; id < k_handover_slots; ++id)
            slots.write_slot(id, header);
        return {};
    }

    ~handover_rig()
    {
        event.reset();
        stream.reset();
        if (system)
            system->close();
    }

    const GenTL::Producer::TransportLayerInfo tl = test_tl_info();
    gds_helper::property_store_map settings;
    std::expected<gds_helper::shm_block, std::error_code> props = gds_helper::shm_block::create(
        gds_shared::k_software_property_block_size, "brumo-bench-handover-props-" + std::to_string(::getpid()));
    service_script script;
    device_script device;
    channel_script channel;
    stream_rig slots;
    fake_service service{script};
    std::shared_ptr<GenTL::Producer::ISystem> system;
    std::shared_ptr<GenTL::Producer::DataStreamImpl> stream;
    std::shared_ptr<GenTL::Producer::IEvent> event;
};

void shm_slot_to_buffer(benchmark::State& state)
{
    const auto frame_size = static_cast<std::size_t>(state.range(0) * state.range(1) * 3);
    const double copy_ns = frame_memcpy_ns(frame_size);
    handover_rig rig(frame_size);
    if (const auto failure = rig.open(frame_size); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const auto before = task_ids();
    if (!rig.stream->start_acquisition(GenTL::ACQ_START_FLAGS_DEFAULT, GenTL::GENTL_INFINITE).ok()) {
        state.SkipWithError("could not start");
        return;
    }
    std::vector<int> started;
    std::ranges::set_difference(task_ids(), before, std::back_inserter(started));
    if (started.size() != 1) {
        state.SkipWithError("the stream thread could not be told apart");
        return;
    }
    const int stream_tid = started.front();

    std::uint64_t slot = 0;
    const auto hand_over = [&] {
        rig.slots.announce(rig.channel, {0, 0, 1, slot});
        slot = (slot + 1) % k_handover_slots;
        GenTL::EVENT_NEW_BUFFER_DATA data{};
        std::size_t data_size = sizeof data;
        return rig.event->get_data(&data, &data_size, 30000).ok() && rig.stream->queue_buffer(data.BufferHandle).ok();
    };
    // Steady state: every buffer and slot page has been touched once.
    for (std::size_t i = 0; i < k_handover_buffers + k_handover_slots; ++i) {
        if (!hand_over()) {
            state.SkipWithError("hand-over failed");
            return;
        }
    }
    const double cpu_before = thread_cpu_ns(stream_tid);
    for (auto _ : state) {
        if (!hand_over()) {
            state.SkipWithError("hand-over failed");
            break;
        }
    }
    const double cpu_after = thread_cpu_ns(stream_tid);
    (void)rig.stream->stop_acquisition(GenTL::ACQ_STOP_FLAGS_DEFAULT);
    if (cpu_before < 0 || cpu_after < 0 || state.iterations() == 0)
        return;
    const double per_frame_ns = (cpu_after - cpu_before) / static_cast<double>(state.iterations());
    state.counters["producer_cpu_ns_per_frame"] = per_frame_ns;
    state.counters["memcpy_ns"] = copy_ns;
    state.counters["ratio_to_memcpy"] = copy_ns > 0 ? per_frame_ns / copy_ns : 0;
}

} // namespace

BENCHMARK(shm_slot_to_buffer)->ArgNames({"width", "height"})->Args({1920, 1080})->UseRealTime();
BENCHMARK(shm_slot_to_buffer)->ArgNames({"width", "height"})->Args({3840, 2160})->UseRealTime();

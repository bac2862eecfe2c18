// The whole service's frame path: the service's test build streams
// simulated YUYV frames of 1080p and 4K, and this process reads them as the
// producer does, over the real socket and RPC channels: it waits on the
// stream's semaphore, asks for the ready slot, copies the payload out of
// its own mapping and hands the slot back.
//
// Reported per size, measured in the same run: the service process's CPU
// time per delivered frame (all its threads; the camera only stamps a
// sequence number) as a ratio to two plain memcpy of one frame, and the
// delivered frame rate as a share of the camera's rate. The program runs
// itself through brumo_test_isolated, since the service's socket and
// shared-memory paths are fixed.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/shm_block.h"
#include "gds_ipc_interface/client/device_service_calls.h"
#include "gds_ipc_interface/client/interface_service_calls.h"
#include "gds_ipc_interface/client/stream_channel_service_calls.h"
#include "gds_ipc_interface/client/system_service_calls.h"
#include "gds_shared/shm_frame_header.h"
#include "ipc_rpc/client/rpc_client.h"
#include "ipc_rpc/service_id.h"
#include "sim_service_process.h"

namespace {

namespace sys = gds_ipc_interface::system_calls;
namespace itf = gds_ipc_interface::interface_calls;
namespace dev = gds_ipc_interface::device_calls;
namespace chn = gds_ipc_interface::stream_channel_calls;
using namespace std::chrono_literals;

constexpr double k_camera_fps = 60;
constexpr std::uint64_t k_warm_up_frames = 5;
constexpr std::uint64_t k_start_register = 0x6F51AA54F2400000 + 8;

double two_memcpy_seconds(std::uint64_t size)
{
    std::vector<std::byte> a(size, std::byte{1});
    std::vector<std::byte> b(size);
    std::vector<std::byte> c(size);
    constexpr int k_rounds = 10;
    std::memcpy(b.data(), a.data(), size);
    std::memcpy(c.data(), b.data(), size);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < k_rounds; ++i) {
        std::memcpy(b.data(), a.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(c.data(), b.data(), size);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / k_rounds;
}

// The test build over one YUYV camera of the size.
std::string yuyv_camera_json(std::uint32_t width, std::uint32_t height)
{
    return fmt::format(
        R"({{"cameras": [{{"name": "bench", "product": "Bench", "serial": "B1", "pattern": "stamp",
            "formats": [{{"fourcc": "YUYV", "sizes": [{{"width": {}, "height": {}, "fps": [{}]}}]}}]}}]}})",
        width, height, k_camera_fps);
}

// What a reader holds for one acquired stream.
struct reader {
    std::unique_ptr<ipc_rpc::client::client_instance> client =
        std::make_unique<ipc_rpc::client::client_instance>();
    std::shared_ptr<ipc_rpc::rpc_connection_client> connection;
    ipc_rpc::client_object_handle device;
    ipc_rpc::client_object_handle channel;
    gds_helper::named_semaphore semaphore;
    std::vector<gds_helper::shm_block> slots;
};

std::optional<std::string> open_stream(reader& r)
{
    const ipc_rpc::service_id id("brumo-gentl-v4l2", "1.0.0.144");
    for (int attempt = 0; attempt < 500 && !r.connection; ++attempt) {
        auto connected = r.client->connect(
            "bench-reader", id, {}, [](unsigned long) {}, nullptr);
        if (connected)
            r.connection = *connected;
        else
            std::this_thread::sleep_for(20ms);
    }
    if (!r.connection)
        return "the service never answered";
    auto system = sys::create_service_instance(r.connection);
    if (!system)
        return "no system object";
    std::optional<ipc_rpc::client_object_handle> interface;
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto opened = sys::open_interface(*system, "V4L2 Adapter 0");
        if (opened) {
            auto device = itf::open_device(*opened, "Bench (B1)", 2);
            if (device) {
                r.device = *device;
                break;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    if (!r.device)
        return "the camera was never listed";
    auto channel = dev::acquire_stream_channel(r.device);
    if (!channel)
        return "no stream channel: " + channel.error().message();
    r.channel = *channel;
    auto info = chn::get_stream_open_info(r.channel);
    if (!info)
        return "no open info";
    auto semaphore = gds_helper::named_semaphore::open(info->semaphore_name);
    if (!semaphore)
        return "no semaphore";
    r.semaphore = std::move(*semaphore);
    for (const auto& name : info->block_names) {
        auto slot = gds_helper::shm_block::open(name);
        if (!slot)
            return "no slot " + name;
        r.slots.push_back(std::move(*slot));
    }
    const std::vector<std::byte> one{std::byte{1}};
    if (!dev::write_mem(r.device, k_start_register, one, 0, 3000))
        return "the stream did not start";
    return std::nullopt;
}

// Takes one frame as the producer does; false when none could be had.
bool take_frame(reader& r, std::vector<std::byte>& copy)
{
    r.semaphore.wait();
    const auto pending = chn::get_pending_buffers(r.channel);
    if (!pending)
        return false;
    if (pending->buffer_ready != 1)
        return true; // a dropped frame's post: nothing to take
    if (pending->buffer_id >= r.slots.size())
        return false;
    const auto bytes = r.slots[pending->buffer_id].data();
    gds_shared::shm_frame_header header{};
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.payload_offset + header.payload_size > bytes.size() || header.payload_size > copy.size())
        return false;
    std::memcpy(copy.data(), bytes.data() + header.payload_offset, header.payload_size);
    return !chn::queue_free_buffer(r.channel, pending->buffer_id);
}

void service_to_reader(benchmark::State& state)
{
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto timed_frames = static_cast<std::uint64_t>(state.range(2));
    const std::uint64_t frame_bytes = std::uint64_t{width} * height * 2;
    bench_support::sim_service_process service(yuyv_camera_json(width, height));
    if (service.pid() <= 0) {
        state.SkipWithError("the service's test build did not start");
        return;
    }
    reader r;
    if (auto failure = open_stream(r)) {
        state.SkipWithError(failure->c_str());
        return;
    }
    std::vector<std::byte> copy(frame_bytes);
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < k_warm_up_frames; ++i)
            if (!take_frame(r, copy)) {
                state.SkipWithError("frames stopped arriving");
                return;
            }
        const double cpu_begin = bench_support::process_cpu_seconds(service.pid());
        const auto begin = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < timed_frames; ++i)
            if (!take_frame(r, copy)) {
                state.SkipWithError("frames stopped arriving");
                return;
            }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double cpu = bench_support::process_cpu_seconds(service.pid()) - cpu_begin;
        state.SetIterationTime(seconds);
        const double memcpy2 = two_memcpy_seconds(frame_bytes);
        const double frames = static_cast<double>(timed_frames);
        state.counters["service_cpu_us_per_frame"] = cpu / frames * 1e6;
        state.counters["two_memcpy_us"] = memcpy2 * 1e6;
        state.counters["cpu_per_frame_to_two_memcpy"] = cpu / frames / memcpy2;
        state.counters["rate_share_of_camera"] = frames / seconds / k_camera_fps;
    }
}

} // namespace

BENCHMARK(service_to_reader)
    ->ArgNames({"width", "height", "frames"})
    ->Args({1920, 1080, 60})
    ->Args({3840, 2160, 60})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return bench_support::run_isolated_benchmarks(argc, argv);
}

// The service's frame path end to end: a simulated camera streams YUYV
// frames of 1080p and 4K through the device object's capture thread into the stream channel, and a
// reader process takes every frame the way the producer does: it waits on
// the channel's semaphore, asks the service for the ready slot (here over a
// socket pair instead of the RPC channel), copies the payload out of its own
// mapping of the slot and hands the slot back.
//
// Reported per size: frames/s the reader received, the service process's CPU
// time per frame (capture thread, the camera's frame thread, which only
// stamps a sequence number, and the thread answering the reader), and the
// ratio of that CPU time to two plain memcpy of one frame timed in the same
// run. The first frames are a warm-up; then a fixed number is timed.
//
// Beside it, how soon a device's unplug monitor ends on a stop: the stop
// wakes its wait at once rather than at the end of the wait's second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/shm_block.h"
#include "gds_helper/unique_fd.h"
#include "gds_shared/shm_frame_header.h"
#include "support/v4l2_sim/sim_camera.h"
#include "support/v4l2_sim/sim_udev.h"
#include "v4l2_device/impl/v4l2_device.h"
#include "v4l2_device/unplug_monitor.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t k_warm_up_frames = 20;
constexpr char k_pending = 'P';
constexpr char k_queue = 'Q';

// Only the sequence number: drawing whole frames would make the camera, not
// the hand-over, the bottleneck.
struct stamp_pattern final : v4l2_sim::frame_pattern {
    void fill(std::span<std::byte> frame, const v4l2_sim::frame_desc&, std::uint64_t sequence) override
    {
        std::memcpy(frame.data(), &sequence, std::min(sizeof sequence, frame.size()));
    }
};

bool write_all(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);   // a hung-up peer is an answer, not a signal
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size)
{
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_text(int fd, const std::string& text)
{
    const auto size = static_cast<std::uint32_t>(text.size());
    return write_all(fd, &size, sizeof size) && write_all(fd, text.data(), text.size());
}

std::optional<std::string> receive_text(int fd)
{
    std::uint32_t size = 0;
    if (!read_all(fd, &size, sizeof size) || size > 4096)
        return std::nullopt;
    std::string text(size, '\0');
    if (!read_all(fd, text.data(), size))
        return std::nullopt;
    return text;
}

// The reader process: opens what the service names, then takes frames until
// the service hangs up. Exit code 0 when every header it saw was sound.
int reader(int sock)
{
    const auto semaphore_name = receive_text(sock);
    std::uint32_t count = 0;
    if (!semaphore_name || !read_all(sock, &count, sizeof count))
        return 1;
    auto semaphore = gds_helper::named_semaphore::open(*semaphore_name);
    if (!semaphore)
        return 2;
    std::vector<gds_helper::shm_block> slots;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto name = receive_text(sock);
        auto slot = name ? gds_helper::shm_block::open(*name)
                         : std::unexpected(std::make_error_code(std::errc::io_error));
        if (!slot)
            return 3;
        slots.push_back(std::move(*slot));
    }
    std::vector<std::byte> consumer;
    for (;;) {
        semaphore->wait();
        std::uint64_t id = 0;
        if (!write_all(sock, &k_pending, 1) || !read_all(sock, &id, sizeof id))
            return 0;   // the service hung up: done
        if (id >= slots.size())
            continue;   // nothing ready after all
        const auto bytes = slots[id].data();
        gds_shared::shm_frame_header header{};
        std::memcpy(&header, bytes.data(), sizeof header);
        if (header.payload_offset > bytes.size() || header.payload_size > bytes.size() - header.payload_offset)
            return 4;
        consumer.resize(header.payload_size);
        std::memcpy(consumer.data(), bytes.data() + header.payload_offset, header.payload_size);
        benchmark::DoNotOptimize(consumer.data());
        if (!write_all(sock, &k_queue, 1) || !write_all(sock, &id, sizeof id))
            return 0;
    }
}

double process_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double two_memcpy_seconds(std::uint64_t size)
{
    std::vector<std::byte> a(size, std::byte{1});
    std::vector<std::byte> b(size);
    std::vector<std::byte> c(size);
    constexpr int k_rounds = 20;
    std::memcpy(b.data(), a.data(), size);  // warm: the frame path's buffers are long mapped and touched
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

void capture_to_reader(benchmark::State& state)
{
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto timed_frames = static_cast<std::uint64_t>(state.range(2));
    const std::uint64_t frame_bytes = std::uint64_t{width} * height * 2;

    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    gds_helper::unique_fd service_sock(pair[0]);
    gds_helper::unique_fd reader_sock(pair[1]);
    // Forked before this process starts any thread of its own.
    const pid_t child = ::fork();
    if (child == 0) {
        service_sock.reset();
        ::_exit(reader(reader_sock.get()));
    }
    reader_sock.reset();

    v4l2_sim::sim_config config;
    config.formats = {{V4L2_PIX_FMT_YUYV, {{width, height, {{1, 1000}}}}}};
    config.fourcc = V4L2_PIX_FMT_YUYV;
    config.width = width;
    config.height = height;
    config.interval = {1, 1000};
    v4l2_sim::sim_camera camera("/sim/bench/video0", config);
    camera.set_pattern(std::make_shared<stamp_pattern>());
    v4l2_sim::sim_udev udev;
    v4l2drv::impl::v4l2_device_platform platform;
    platform.io = &v4l2_sim::sim_camera::io();
    platform.udev = &udev;
    platform.extension_dirs = std::vector<std::string>{};
    auto device = std::make_shared<v4l2drv::impl::v4l2_device>(
        v4l2drv::v4l2_device_info{"Bench-1", camera.path(), "199e", "0001", "Bench", "Maker", "1"}, platform);

    std::atomic<std::uint64_t> received{0};
    bool ok = device->claim().has_value();
    auto prepared = ok ? device->prepare_stream_channel() : std::unexpected(std::error_code());
    ok = ok && prepared.has_value();
    std::optional<gds_helper::named_semaphore> wake_reader;
    if (ok) {
        const auto info = (*prepared)->open_info().value();
        wake_reader.emplace(gds_helper::named_semaphore::open(info.semaphore_name).value());
        ok = send_text(service_sock.get(), info.semaphore_name);
        const auto count = static_cast<std::uint32_t>(info.block_names.size());
        ok = ok && write_all(service_sock.get(), &count, sizeof count);
        for (const auto& name : info.block_names)
            ok = ok && send_text(service_sock.get(), name);
    }
    // Answers the reader as the stream-channel object's RPC methods would.
    std::jthread service([&, channel = ok ? *prepared : nullptr](std::stop_token) {
        char command = 0;
        while (channel != nullptr && read_all(service_sock.get(), &command, 1)) {
            if (command == k_pending) {
                const auto pending = channel->get_pending_buffers();
                const std::uint64_t id = pending.buffer_ready != 0 ? pending.buffer_id : ~std::uint64_t{0};
                if (!write_all(service_sock.get(), &id, sizeof id))
                    break;
            } else {
                std::uint64_t id = 0;
                if (!read_all(service_sock.get(), &id, sizeof id))
                    break;
                (void)channel->queue_free_buffer(id);
                received.fetch_add(1, std::memory_order_relaxed);
            }
        }
    });
    ok = ok && device->stream_channel_start().has_value();

    const auto wait_for = [&](std::uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (received.load(std::memory_order_relaxed) < count) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(100us);
        }
        return true;
    };

    for (auto _ : state) {
        if (!ok || !wait_for(k_warm_up_frames)) {
            state.SkipWithError("the stream did not start");
            break;
        }
        const auto start_count = received.load();
        const auto cpu_begin = process_cpu_seconds();
        const auto begin = std::chrono::steady_clock::now();
        if (!wait_for(start_count + timed_frames)) {
            state.SkipWithError("frames stopped arriving");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double cpu = process_cpu_seconds() - cpu_begin;
        const double frames = static_cast<double>(received.load() - start_count);
        state.SetIterationTime(seconds);
        const double memcpy2 = two_memcpy_seconds(frame_bytes);
        state.counters["frames_per_s"] = frames / seconds;
        state.counters["service_cpu_us_per_frame"] = cpu / frames * 1e6;
        state.counters["two_memcpy_us"] = memcpy2 * 1e6;
        state.counters["cpu_per_frame_to_two_memcpy"] = cpu / frames / memcpy2;
    }
    state.counters["camera_dropped"] = static_cast<double>(camera.frames_dropped());

    // Shutdown: stop capture, then hang up on the reader and wake it, so it
    // sees the closed socket; the channel goes last.
    (void)device->stream_channel_stop();
    ::shutdown(service_sock.get(), SHUT_RDWR);
    if (wake_reader)
        wake_reader->post(1);
    service.join();
    device->close_stream_channel();
    (void)device->close_device();
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError("the reader process failed");
}

// One iteration: a monitor is started and opened, then the time from the
// stop request to the end of its thread. longest_stop_ms is the slowest of
// the run; a stop that only took effect at the end of the wait shows as
// about a second.
void unplug_monitor_stop(benchmark::State& state)
{
    v4l2_sim::sim_udev udev;
    double longest_ms = 0;
    for (auto _ : state) {
        std::jthread monitor([&udev](std::stop_token stop) { v4l2drv::monitor_udev_dev(stop, "/dev/video3", {}, udev); });
        const auto opened_by = std::chrono::steady_clock::now() + 30s;
        while (udev.open_monitors() == 0 && std::chrono::steady_clock::now() < opened_by)
            std::this_thread::sleep_for(1ms);
        if (udev.open_monitors() == 0) {
            state.SkipWithError("the monitor did not open");
            break;
        }
        const auto begun = std::chrono::steady_clock::now();
        monitor.request_stop();
        monitor.join();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        state.SetIterationTime(took);
        longest_ms = std::max(longest_ms, took * 1e3);
    }
    state.counters["longest_stop_ms"] = longest_ms;
}

} // namespace

BENCHMARK(unplug_monitor_stop)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(capture_to_reader)
    ->ArgNames({"width", "height", "frames"})
    ->Args({1920, 1080, 600})
    ->Args({3840, 2160, 200})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One frame's hand-over through the stream channel, as the capture thread and
// the producer's stream thread do it: the capture side copies the frame into
// a free slot and delivers it (header, ready queue, semaphore post); the
// reader wakes on the semaphore, asks for the pending slot, reads the header
// from its own mapping of the slot, copies the payload out and hands the slot
// back. Beside it, in the same run, the floor: two plain memcpy of the same
// frame (camera buffer -> intermediate -> consumer buffer). YUYV frames of
// 1080p and 4K. The reader maps every slot once, before timing, as the
// producer does when the stream opens.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/shm_block.h"
#include "gds_helper/uuid.h"
#include "gds_shared/shm_frame_header.h"
#include "gds_service/shm_stream_channel.h"

namespace {

constexpr std::uint32_t k_yuyv = 0x02100032; // PFNC YUV422_8

std::uint64_t yuyv_bytes(const benchmark::State& state)
{
    return static_cast<std::uint64_t>(state.range(0) * state.range(1) * 2);
}

std::vector<std::byte> camera_frame(std::uint64_t size)
{
    std::vector<std::byte> frame(size);
    for (std::uint64_t i = 0; i < size; ++i)
        frame[i] = static_cast<std::byte>(i * 31);
    return frame;
}

void channel_hand_over(benchmark::State& state)
{
    const std::uint64_t size = yuyv_bytes(state);
    const auto width = static_cast<std::uint32_t>(state.range(0));
    const auto height = static_cast<std::uint32_t>(state.range(1));
    const auto camera = camera_frame(size);
    std::vector<std::byte> consumer(size);

    gds_service::shm_stream_channel channel("bench-" + gds_helper::make_uuid_string());
    if (auto ec = channel.stream_open({size, 6, 3}); ec) {
        state.SkipWithError(ec.message().c_str());
        return;
    }
    const auto info = channel.open_info().value();
    auto semaphore = gds_helper::named_semaphore::open(info.semaphore_name);
    std::vector<gds_helper::shm_block> reader_slots;
    for (const auto& name : info.block_names) {
        auto slot = gds_helper::shm_block::open(name);
        if (!semaphore || !slot) {
            state.SkipWithError("reader could not open the stream's objects");
            return;
        }
        reader_slots.push_back(std::move(*slot));
    }

    for (auto _ : state) {
        // Capture side.
        auto slot = channel.get_free_buffer();
        std::memcpy(slot.payload, camera.data(), size);
        channel.deliver_buffer(slot, size, k_yuyv, width, height, 1, 0);

        // Reader side.
        semaphore->wait();
        const auto pending = channel.get_pending_buffers();
        const auto bytes = reader_slots[pending.buffer_id].data();
        gds_shared::shm_frame_header header{};
        std::memcpy(&header, bytes.data(), sizeof header);
        if (header.payload_offset > bytes.size() || header.payload_size > bytes.size() - header.payload_offset) {
            state.SkipWithError("bad slot header");
            break;
        }
        std::memcpy(consumer.data(), bytes.data() + header.payload_offset, header.payload_size);
        channel.queue_free_buffer(pending.buffer_id);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    channel.stream_close();
}

void two_memcpy(benchmark::State& state)
{
    const std::uint64_t size = yuyv_bytes(state);
    const auto camera = camera_frame(size);
    std::vector<std::byte> intermediate(size);
    std::vector<std::byte> consumer(size);
    for (auto _ : state) {
        std::memcpy(intermediate.data(), camera.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(consumer.data(), intermediate.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

} // namespace

// Each hand-over next to its floor, so both see the same machine load.
BENCHMARK(channel_hand_over)->ArgNames({"width", "height"})->Args({1920, 1080});
BENCHMARK(two_memcpy)->ArgNames({"width", "height"})->Args({1920, 1080});
BENCHMARK(channel_hand_over)->ArgNames({"width", "height"})->Args({3840, 2160});
BENCHMARK(two_memcpy)->ArgNames({"width", "height"})->Args({3840, 2160});

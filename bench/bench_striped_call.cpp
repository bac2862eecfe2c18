// The cost of the pool's hand-off: one striped call whose job does nothing,
// over a 1080p and a 4K "YUY2" frame with 1, 2 and 4 workers, reported as a
// ratio to one memcpy of the same frame measured in the same run. With one
// worker the frame is still cut in two stripes, so the pool path is what
// is measured.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "image_pipeline/pipe/work_pool_ref.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_per_memcpy(std::vector<std::uint8_t>& dst, const std::vector<std::uint8_t>& src)
{
    constexpr int k_rounds = 20;
    const auto start = clock_type::now();
    for (int i = 0; i < k_rounds; ++i) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(clock_type::now() - start).count() / k_rounds;
}

void BM_EmptyStripedCall(benchmark::State& st)
{
    const int width = static_cast<int>(st.range(0));
    const int height = static_cast<int>(st.range(1));
    const auto workers = static_cast<std::uint64_t>(st.range(2));
    const img::img_type type{img::fcc::YUY2, width, height, img::calc_buffer_size(img::fcc::YUY2, width, height)};
    std::vector<std::uint8_t> src(std::size_t(type.buffer_size), 1), dst(src.size());
    const img::img_descriptor image = img::make_img_descriptor(type, dst.data());

    auto* pool = new img_pipe::parallel_pixkit::pixkits_work_pool(img_pipe::pool_create_params{.name = "benchpool", .count = workers});
    {
        img_pipe::work_pool_ref ref(true, pool, std::max<std::uint64_t>(workers, 2));
        ref.set_max_concurrency(0);
        auto empty = img_pipe::parallel_pixkit::func_instance([](const img::img_descriptor& d, const img::img_descriptor&) {
            benchmark::DoNotOptimize(d.planes[0].data);
        });
        const double memcpy_seconds = seconds_per_memcpy(dst, src);
        double call_seconds = 0;
        for (auto _ : st) {
            const auto start = clock_type::now();
            ref.run_striped(empty, image, image);
            call_seconds += std::chrono::duration<double>(clock_type::now() - start).count();
        }
        const double per_call = call_seconds / static_cast<double>(std::max<benchmark::IterationCount>(st.iterations(), 1));
        st.counters["memcpy_us"] = memcpy_seconds * 1e6;
        st.counters["call_us"] = per_call * 1e6;
        st.counters["ratio_to_memcpy"] = per_call / memcpy_seconds;
    }
    pool->release();
}
BENCHMARK(BM_EmptyStripedCall)
    ->ArgNames({"width", "height", "workers"})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Args({1920, 1080, 4})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 2})
    ->Args({3840, 2160, 4})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

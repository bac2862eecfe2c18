// The software auto functions' cost per frame: one auto pass (continuous
// exposure, gain and white balance, every frame admitted) on a "RGGB"
// frame, against one memcpy of the same frame measured in the same run.
// "ratio" is the pass's time over the copy's.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/img/img_descriptor.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void BM_AutoPassAlone(benchmark::State& st)
{
    const int width = static_cast<int>(st.range(0));
    const int height = static_cast<int>(st.range(1));
    const img::img_type type{img::fcc::RGGB, width, height, img::calc_buffer_size(img::fcc::RGGB, width, height)};
    std::vector<std::uint8_t> frame(std::size_t(type.buffer_size));
    std::vector<std::uint8_t> copy(frame.size());
    std::mt19937 gen(3);
    for (auto& b : frame)
        b = static_cast<std::uint8_t>(gen());
    const img::img_descriptor desc = img::make_img_descriptor(type, frame.data());

    // A minimum of one frame makes every frame a pass.
    auto_alg::auto_state_ptr state(auto_alg::create_auto_state({1, 1, 0}));
    auto_alg::auto_params params;
    params.exposure_auto = params.gain_auto = params.wb_auto = 1;
    params.exposure_min = 10;
    params.exposure_max = 100000;
    params.exposure = 1000;
    params.gain_max = 24.0f;
    params.gain_in_db = 1;
    params.gain_db_per_doubling = 6.0f;
    params.reference = 128;
    params.wb_gains[0] = params.wb_gains[1] = params.wb_gains[2] = 1.0f;
    auto_alg::auto_result result;

    double pass_seconds = 0;
    double copy_seconds = 0;
    std::int64_t frame_number = 0;
    for (auto _ : st) {
        ++frame_number;
        params.frame_number = frame_number;
        params.time_ns = frame_number * 1000000;
        auto start = clock_type::now();
        auto_alg::auto_pass(result, *state, desc, params);
        benchmark::DoNotOptimize(result);
        pass_seconds += seconds_since(start);
        start = clock_type::now();
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::ClobberMemory();
        copy_seconds += seconds_since(start);
    }
    st.counters["ratio"] = copy_seconds > 0 ? pass_seconds / copy_seconds : 0.0;
    st.counters["pass_us"] = 1e6 * pass_seconds / double(st.iterations());
    st.counters["memcpy_us"] = 1e6 * copy_seconds / double(st.iterations());
}
BENCHMARK(BM_AutoPassAlone)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

} // namespace

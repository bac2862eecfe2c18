// The producer's per-frame cost on a "RGGB" frame, against one memcpy of
// the same frame measured in the same run; "ratio" is the measured work's
// time over the copy's.
// BM_AutoPassAlone: one auto pass (continuous exposure, gain and white
// balance, every frame admitted).
// BM_AutoPassWithBayerChain: the same pass, then the typical in-place Bayer
// chain (white balance, colour matrix, gamma) on the producer's default
// pool. Every frame starts as a copy of the same random frame, and that
// copy is the memcpy measured.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/pipe_params.h"
#include "image_pipeline/pipe/transform_state.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// An 8-bit Bayer frame of random pixels over its own memory.
struct bench_frame {
    std::vector<std::uint8_t> pixels;
    img::img_descriptor desc;

    bench_frame(int width, int height)
    {
        const img::img_type type{img::fcc::RGGB, width, height, img::calc_buffer_size(img::fcc::RGGB, width, height)};
        pixels.resize(std::size_t(type.buffer_size));
        std::mt19937 gen(3);
        for (auto& b : pixels)
            b = static_cast<std::uint8_t>(gen());
        desc = img::make_img_descriptor(type, pixels.data());
    }
};

// Continuous exposure, gain and white balance; a minimum of one frame makes
// every frame a pass.
struct bench_auto {
    auto_alg::auto_state_ptr state{auto_alg::create_auto_state({1, 1, 0})};
    auto_alg::auto_params params;
    auto_alg::auto_result result;
    std::int64_t frame_number = 0;

    bench_auto()
    {
        params.exposure_auto = params.gain_auto = params.wb_auto = 1;
        params.exposure_min = 10;
        params.exposure_max = 100000;
        params.exposure = 1000;
        params.gain_max = 24.0f;
        params.gain_in_db = 1;
        params.gain_db_per_doubling = 6.0f;
        params.reference = 128;
        params.wb_gains[0] = params.wb_gains[1] = params.wb_gains[2] = 1.0f;
    }

    void run(const img::img_descriptor& frame)
    {
        ++frame_number;
        params.frame_number = frame_number;
        params.time_ns = frame_number * 1000000;
        auto_alg::auto_pass(result, *state, frame, params);
        benchmark::DoNotOptimize(result);
    }
};

void report(benchmark::State& st, double work_seconds, double copy_seconds)
{
    st.counters["ratio"] = copy_seconds > 0 ? work_seconds / copy_seconds : 0.0;
    st.counters["step_us"] = 1e6 * work_seconds / double(st.iterations());
    st.counters["memcpy_us"] = 1e6 * copy_seconds / double(st.iterations());
}

void BM_AutoPassAlone(benchmark::State& st)
{
    const bench_frame frame(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    std::vector<std::uint8_t> copy(frame.pixels.size());
    bench_auto autos;

    double pass_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : st) {
        auto start = clock_type::now();
        autos.run(frame.desc);
        pass_seconds += seconds_since(start);
        start = clock_type::now();
        std::memcpy(copy.data(), frame.pixels.data(), frame.pixels.size());
        benchmark::ClobberMemory();
        copy_seconds += seconds_since(start);
    }
    report(st, pass_seconds, copy_seconds);
}
BENCHMARK(BM_AutoPassAlone)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

void BM_AutoPassWithBayerChain(benchmark::State& st)
{
    const bench_frame pristine(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    bench_frame frame(pristine.desc.width, pristine.desc.height);
    bench_auto autos;
    img_pipe::transform_state_ptr pipe = img_pipe::create_transform_state();
    img_pipe::pipe_params params;
    params.white_balance_enable = 1;
    params.white_balance_gains[0] = 1.3f;
    params.white_balance_gains[2] = 1.6f;
    params.color_matrix_enable = 1;
    params.gamma = 0.8f;
    img_pipe::transform_result result;

    double step_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : st) {
        auto start = clock_type::now();
        std::memcpy(frame.pixels.data(), pristine.pixels.data(), frame.pixels.size());
        benchmark::ClobberMemory();
        copy_seconds += seconds_since(start);
        start = clock_type::now();
        autos.run(frame.desc);
        const bool ran = img_pipe::transform_pipe(*pipe, frame.desc, params, result);
        benchmark::DoNotOptimize(ran);
        step_seconds += seconds_since(start);
        if (!ran) {
            st.SkipWithError("the Bayer chain did not run");
            break;
        }
    }
    report(st, step_seconds, copy_seconds);
}
BENCHMARK(BM_AutoPassWithBayerChain)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

} // namespace

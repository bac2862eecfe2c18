// The producer's typical in-place chains at 1080p and 4K, with the portable
// and the SSE4.1 kernel sets: 8-bit Bayer with white balance, colour matrix
// and gamma; "YUY2" with saturation and brightness; "Y800" with gamma. Each
// runs on its own pool of 1, 2, 4 or 8 workers; "speedup" is the time of a
// one-thread run of the same chain, measured in the same run, over the
// striped time.

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/pixkits_work_pool.h"
#include "image_pipeline/pipe/transform_state.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace img::fcc;

enum chain_kind { bayer_chain = 0, yuy2_chain = 1, mono_chain = 2 };

img::fourcc_t chain_fourcc(std::int64_t chain)
{
    return chain == bayer_chain ? RGGB : chain == yuy2_chain ? YUY2 : Y800;
}

img_pipe::pipe_params chain_params(std::int64_t chain, std::int64_t feature_mask)
{
    img_pipe::pipe_params params;
    params.feature_mask = static_cast<std::int32_t>(feature_mask);
    if (chain == bayer_chain) {
        params.white_balance_enable = 1;
        params.white_balance_gains[0] = 1.3f;
        params.white_balance_gains[2] = 1.6f;
        params.color_matrix_enable = 1;
        params.gamma = 0.8f;
    } else if (chain == yuy2_chain) {
        params.saturation = 1.4f;
        params.brightness = 16;
    } else {
        params.gamma = 0.7f;
    }
    return params;
}

// One pool of `workers` threads for one state.
struct chain_rig {
    img_pipe::parallel_pixkit::pixkits_work_pool* pool;
    img_pipe::transform_state_ptr state;

    explicit chain_rig(std::uint64_t workers)
        : pool(new img_pipe::parallel_pixkit::pixkits_work_pool(img_pipe::pool_create_params{"bench", workers, workers}))
    {
        img_pipe::pipe_create_params create;
        create.use_work_pool = true;
        create.work_pool = pool;
        create.max_concurrency = workers;
        create.max_concurrency_given = true;
        state = img_pipe::create_transform_state(create);
        pool->release();
    }
};

double seconds_per_frame(img_pipe::transform_state& state, const img::img_descriptor& frame,
                         const img_pipe::pipe_params& params, int rounds)
{
    img_pipe::transform_result result;
    img_pipe::transform_pipe(state, frame, params, result); // adopts the step
    const auto start = clock_type::now();
    for (int i = 0; i < rounds; ++i)
        img_pipe::transform_pipe(state, frame, params, result);
    return std::chrono::duration<double>(clock_type::now() - start).count() / rounds;
}

void BM_InplaceChain(benchmark::State& st)
{
    const std::int64_t chain = st.range(0);
    const int width = static_cast<int>(st.range(1));
    const int height = width == 1920 ? 1080 : 2160;
    const std::int64_t mask = st.range(2);
    const auto workers = static_cast<std::uint64_t>(st.range(3));
    if ((mask & img_filter::cpu_feature_sse41) != 0 && (img_filter::sse41_function_set().required_features & ~std::uint64_t{
                                                           static_cast<std::uint32_t>(mask)}) != 0) {
        st.SkipWithError("no SSE4.1");
        return;
    }
    const img::img_type type{chain_fourcc(chain), width, height, img::calc_buffer_size(chain_fourcc(chain), width, height)};
    std::vector<std::uint8_t> pixels(std::size_t(type.buffer_size));
    std::mt19937 random(7);
    for (auto& byte : pixels)
        byte = static_cast<std::uint8_t>(random());
    const img::img_descriptor frame = img::make_img_descriptor(type, pixels.data());
    const img_pipe::pipe_params params = chain_params(chain, mask);

    chain_rig single(1);
    const double one_thread = seconds_per_frame(*single.state, frame, params, 1);
    chain_rig rig(workers);
    img_pipe::transform_result result;
    img_pipe::transform_pipe(*rig.state, frame, params, result);
    const auto start = clock_type::now();
    std::int64_t frames = 0;
    for (auto _ : st) {
        img_pipe::transform_pipe(*rig.state, frame, params, result);
        benchmark::ClobberMemory();
        ++frames;
    }
    const double striped = std::chrono::duration<double>(clock_type::now() - start).count() / double(frames);
    st.counters["speedup"] = one_thread / striped;
    st.counters["goal"] = 0.7 * double(workers);
    st.SetBytesProcessed(frames * type.buffer_size);
}

void chain_args(benchmark::internal::Benchmark* b)
{
    for (std::int64_t chain : {bayer_chain, yuy2_chain, mono_chain})
        for (std::int64_t width : {1920, 3840})
            for (std::int64_t mask : {0x1, 0x7})
                for (std::int64_t workers : {1, 2, 4, 8})
                    b->Args({chain, width, mask, workers});
}

BENCHMARK(BM_InplaceChain)->Apply(chain_args)->ArgNames({"chain", "width", "mask", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

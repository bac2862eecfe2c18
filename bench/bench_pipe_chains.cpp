// The producer's typical in-place chains at 1080p and 4K, with the portable
// kernel set alone (mask 0x1), up to SSE4.1 (0x7) and up to AVX2 (0x37), in
// the same run: 8-bit Bayer with white balance, colour matrix
// and gamma; "YUY2" with saturation and brightness; "Y800" with gamma.
//
// BM_ChainOverKernels runs each chain on one thread and, on the same frame,
// each kernel of that chain alone; "ratio" is the chain's time over the sum
// of its kernels' times (goal at most 1.2), and "x_portable" the chain's
// CPU time over the same chain's with the portable set alone (its anchor,
// measured once per run).
// BM_InplaceChain runs each chain on its own pool of 1, 2, 4 or 8 workers;
// "speedup" is the one-thread time of the same chain, measured in the same
// run, over the striped time (goal 0.7 x workers on a machine with at least
// that many cores), and "cpu_ms" the process's CPU time per frame, all
// threads counted.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/cpu_features.h"
#include "image_pipeline/pipe/pipe_functions.h"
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

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// CPU seconds this process has used, all its threads counted.
double process_cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// An image over its own memory.
struct bench_image {
    std::vector<std::uint8_t> pixels;
    img::img_descriptor desc;

    bench_image(img::fourcc_t fourcc, int width, int height)
    {
        const img::img_type type{fourcc, width, height, img::calc_buffer_size(fourcc, width, height)};
        pixels.resize(std::size_t(type.buffer_size));
        desc = img::make_img_descriptor(type, pixels.data());
    }
};

// The random frame of each format and size, made once per run: every
// benchmark starts from a copy of it, so none sees another's results.
const std::vector<std::uint8_t>& pristine_frame(img::fourcc_t fourcc, int width, int height)
{
    static std::map<std::tuple<img::fourcc_t, int, int>, std::vector<std::uint8_t>> frames;
    auto& frame = frames[{fourcc, width, height}];
    if (frame.empty()) {
        frame.resize(std::size_t(img::calc_buffer_size(fourcc, width, height)));
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < frame.size(); i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(frame.data() + i, &x, std::min<std::size_t>(8, frame.size() - i));
        }
    }
    return frame;
}

bench_image working_frame(std::int64_t chain, int width, int height)
{
    bench_image frame(chain_fourcc(chain), width, height);
    frame.pixels = pristine_frame(chain_fourcc(chain), width, height);
    return frame;
}

// A mask asking for a set this processor cannot run: its numbers would be
// the next set's.
bool set_missing(std::int64_t mask)
{
    const std::uint64_t cpu = img_pipe::get_cpu_features();
    for (const auto& set : {img_filter::sse41_function_set(), img_filter::avx2_function_set()}) {
        const bool asked = (set.required_features & ~std::uint64_t(mask)) == 0;
        if (asked && (set.required_features & ~cpu) != 0)
            return true;
    }
    return false;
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

    // One untimed frame: the step is adopted and its scratch memory touched.
    void warm(const img::img_descriptor& frame, const img_pipe::pipe_params& params)
    {
        img_pipe::transform_result result;
        img_pipe::transform_pipe(*state, frame, params, result);
    }

    double run(const img::img_descriptor& frame, const img_pipe::pipe_params& params)
    {
        img_pipe::transform_result result;
        const auto start = clock_type::now();
        img_pipe::transform_pipe(*state, frame, params, result);
        return seconds_since(start);
    }
};

// The kernels a chain runs, each on its own images, on one thread.
class chain_kernels {
public:
    chain_kernels(std::int64_t chain, const img::img_descriptor& frame, const img_pipe::pipe_params& params)
        : m_chain(chain), m_params(params), m_frame(frame), m_planar(YU8p, frame.width, frame.height),
          m_colour(BGR3, frame.width, frame.height)
    {
        img_pipe::pipe_create_params create;
        create.max_concurrency = 1;
        create.max_concurrency_given = true;
        m_state = img_pipe::create_transform_state(create);
        img_pipe::pipe_params single = params;
        single.max_concurrency = 1;
        m_state->update_function_sets(single);
        m_demosaic = img_pipe::functions::neutral_transform_params();
        m_demosaic.color_matrix_enable = params.color_matrix_enable;
        std::memcpy(m_demosaic.color_matrix, params.color_matrix, sizeof(m_demosaic.color_matrix));
        // Built once, as the chain's state builds them before its timed frames;
        // the images above are already touched, so no warm-up run is needed.
        m_state->get_lut_context(params.gamma);
    }

    // Seconds the kernels took, each timed alone.
    double run()
    {
        namespace fn = img_pipe::functions;
        img_pipe::transform_state& s = *m_state;
        double total = 0;
        const auto timed = [&total](auto&& call) {
            const auto start = clock_type::now();
            call();
            total += seconds_since(start);
        };
        if (m_chain == bayer_chain) {
            timed([&] { fn::apply_whitebalance(s, m_frame, img_pipe::clamped_white_balance(m_params)); });
            timed([&] { fn::transform_by_matrix_to_dst(s, m_planar.desc, m_frame, m_demosaic); });
            timed([&] { fn::apply_lut(s, m_planar.desc, s.get_lut_context(m_params.gamma)); });
            timed([&] { fn::transform_image(s, m_colour.desc, m_planar.desc); });
            timed([&] { fn::transform_image(s, m_frame, m_colour.desc); });
        } else if (m_chain == yuy2_chain) {
            timed([&] { fn::transform_image(s, m_planar.desc, m_frame); });
            timed([&] {
                fn::apply_saturation_hue_params(s, m_planar.desc, img_pipe::plane_saturation(m_params),
                                                img_pipe::plane_hue(m_params));
            });
            timed([&] {
                fn::apply_brightness_contrast_params(s, m_planar.desc, img_pipe::plane_brightness(m_params),
                                                     img_pipe::plane_contrast(m_params));
            });
            timed([&] { fn::transform_image(s, m_frame, m_planar.desc); });
        } else {
            timed([&] {
                fn::apply_brightness_contrast_params(s, m_frame, img_pipe::plane_brightness(m_params),
                                                     img_pipe::plane_contrast(m_params));
            });
            timed([&] { fn::apply_lut(s, m_frame, s.get_lut_context(m_params.gamma)); });
        }
        return total;
    }

private:
    std::int64_t m_chain;
    img_pipe::pipe_params m_params;
    img::img_descriptor m_frame;
    bench_image m_planar;
    bench_image m_colour;
    img_pipe::transform_state_ptr m_state;
    img_filter::transform::transform_params m_demosaic;
};

int frame_height(int width)
{
    return width == 1920 ? 1080 : 2160;
}

// The anchor of a chain and size: its CPU seconds per frame on one thread
// with the portable set alone, the median of five frames after one untimed
// frame, run in place over and over as the benchmarks run their frame;
// measured once per run.
double portable_chain_seconds(std::int64_t chain, int width)
{
    static std::map<std::tuple<std::int64_t, int>, double> measured;
    if (const auto found = measured.find({chain, width}); found != measured.end())
        return found->second;
    img_pipe::pipe_params params = chain_params(chain, 0x1);
    params.max_concurrency = 1;
    chain_rig rig(1);
    bench_image frame = working_frame(chain, width, frame_height(width));
    rig.warm(frame.desc, params);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const double start = process_cpu_seconds();
        rig.warm(frame.desc, params);
        times.push_back(process_cpu_seconds() - start);
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return measured[{chain, width}] = times[times.size() / 2];
}

void BM_ChainOverKernels(benchmark::State& st)
{
    const std::int64_t chain = st.range(0);
    const int width = static_cast<int>(st.range(1));
    const int height = frame_height(width);
    const std::int64_t mask = st.range(2);
    if (set_missing(mask)) {
        st.SkipWithError("the processor lacks the mask's kernel set");
        return;
    }
    bench_image frame = working_frame(chain, width, height);
    img_pipe::pipe_params params = chain_params(chain, mask);
    params.max_concurrency = 1;
    chain_rig rig(1);
    chain_kernels kernels(chain, frame.desc, params);
    const double anchor = portable_chain_seconds(chain, width);
    rig.warm(frame.desc, params);
    double chain_seconds = 0, kernel_seconds = 0, chain_cpu = 0;
    for (auto _ : st) {
        const double cpu_start = process_cpu_seconds();
        chain_seconds += rig.run(frame.desc, params);
        chain_cpu += process_cpu_seconds() - cpu_start;
        kernel_seconds += kernels.run();
        benchmark::ClobberMemory();
    }
    st.counters["x_portable"] = chain_cpu / double(st.iterations()) / anchor;
    st.counters["ratio"] = chain_seconds / kernel_seconds;
    st.counters["goal"] = 1.2;
    st.counters["chain_ms"] = 1000.0 * chain_seconds / double(st.iterations());
    st.counters["kernels_ms"] = 1000.0 * kernel_seconds / double(st.iterations());
}

// One-thread time per frame of each chain, format size and kernel set,
// from its one-worker benchmark when that ran first.
double& one_thread_seconds(std::int64_t chain, int width, std::int64_t mask)
{
    static std::map<std::tuple<std::int64_t, int, std::int64_t>, double> times;
    return times[{chain, width, mask}];
}

void BM_InplaceChain(benchmark::State& st)
{
    const std::int64_t chain = st.range(0);
    const int width = static_cast<int>(st.range(1));
    const int height = frame_height(width);
    const std::int64_t mask = st.range(2);
    const auto workers = static_cast<std::uint64_t>(st.range(3));
    if (set_missing(mask)) {
        st.SkipWithError("the processor lacks the mask's kernel set");
        return;
    }
    bench_image frame = working_frame(chain, width, height);
    const img_pipe::pipe_params params = chain_params(chain, mask);
    double& one_thread = one_thread_seconds(chain, width, mask);
    if (workers > 1 && one_thread <= 0) {
        chain_rig single(1);
        single.warm(frame.desc, params);
        one_thread = single.run(frame.desc, params);
    }
    chain_rig rig(workers);
    rig.warm(frame.desc, params);
    img_pipe::transform_result result;
    const double cpu_start = process_cpu_seconds();
    const auto start = clock_type::now();
    for (auto _ : st) {
        img_pipe::transform_pipe(*rig.state, frame.desc, params, result);
        benchmark::ClobberMemory();
    }
    const double striped = seconds_since(start) / double(st.iterations());
    st.counters["cpu_ms"] = 1000.0 * (process_cpu_seconds() - cpu_start) / double(st.iterations());
    if (workers == 1)
        one_thread = striped;
    st.counters["speedup"] = one_thread / striped;
    st.counters["goal"] = 0.7 * double(workers);
    st.SetBytesProcessed(std::int64_t(st.iterations()) * frame.desc.buffer_size);
}

void kernel_args(benchmark::internal::Benchmark* b)
{
    for (std::int64_t chain : {bayer_chain, yuy2_chain, mono_chain})
        for (std::int64_t width : {1920, 3840})
            for (std::int64_t mask : {0x1, 0x7, 0x37})
                b->Args({chain, width, mask});
}

void chain_args(benchmark::internal::Benchmark* b)
{
    for (std::int64_t chain : {bayer_chain, yuy2_chain, mono_chain})
        for (std::int64_t width : {1920, 3840})
            for (std::int64_t mask : {0x1, 0x7, 0x37})
                for (std::int64_t workers : {1, 2, 4, 8})
                    b->Args({chain, width, mask, workers});
}

BENCHMARK(BM_ChainOverKernels)->Apply(kernel_args)->ArgNames({"chain", "width", "mask"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InplaceChain)->Apply(chain_args)->ArgNames({"chain", "width", "mask", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

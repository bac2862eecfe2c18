// The producer's per-frame cost on a "RGGB" frame, against one memcpy of
// the same frame measured in the same run; "ratio" is the measured work's
// time over the copy's.
// BM_AutoPassAlone: one auto pass (continuous exposure, gain and white
// balance, every frame admitted).
// BM_AutoPassWithBayerChain: the same pass, then the typical in-place Bayer
// chain (white balance, colour matrix, gamma) on the producer's default
// pool. Every frame starts as a copy of the same random frame, and that
// copy is the memcpy measured.
// BM_BayerChainOnSharedCpus: the same pass and chain with every thread of
// the process on its last `cpus` CPUs, measured in turns alone and beside
// `cpus` other processes spinning on the same CPUs. With pool_made_pinned
// the default pool and the transform state are made after the move, as in a
// process started on those CPUs; without, they keep the workers and the
// concurrency they got with every CPU, as when a running process is moved.
// Per frame: alone_ms and shared_ms (wall time), caller_cpu_* (CPU of the
// calling thread), cpu_* (CPU of the whole process: caller and pool); the
// ratios are shared over alone. A fair share of the CPUs costs at most
// about twice the time and the same CPU.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <time.h>

#include "busy_neighbours.h"
#include "process_affinity.h"
#include "smoke_window.h"

#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/pipe_params.h"
#include "image_pipeline/pipe/pixkits_work_pool.h"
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

// The auto pass and the in-place Bayer chain on a frame that each run first
// restores from the same random frame.
class bayer_chain {
public:
    bayer_chain(int width, int height) : m_pristine(width, height), m_frame(width, height)
    {
        m_params.white_balance_enable = 1;
        m_params.white_balance_gains[0] = 1.3f;
        m_params.white_balance_gains[2] = 1.6f;
        m_params.color_matrix_enable = 1;
        m_params.gamma = 0.8f;
    }

    void restore()
    {
        std::memcpy(m_frame.pixels.data(), m_pristine.pixels.data(), m_frame.pixels.size());
        benchmark::ClobberMemory();
    }

    bool run()
    {
        m_autos.run(m_frame.desc);
        const bool ran = img_pipe::transform_pipe(*m_pipe, m_frame.desc, m_params, m_result);
        benchmark::DoNotOptimize(ran);
        return ran;
    }

private:
    const bench_frame m_pristine;
    bench_frame m_frame;
    bench_auto m_autos;
    img_pipe::transform_state_ptr m_pipe = img_pipe::create_transform_state();
    img_pipe::pipe_params m_params;
    img_pipe::transform_result m_result;
};

void BM_AutoPassWithBayerChain(benchmark::State& st)
{
    bayer_chain chain(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));

    double step_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : st) {
        auto start = clock_type::now();
        chain.restore();
        copy_seconds += seconds_since(start);
        start = clock_type::now();
        const bool ran = chain.run();
        step_seconds += seconds_since(start);
        if (!ran) {
            st.SkipWithError("the Bayer chain did not run");
            break;
        }
    }
    report(st, step_seconds, copy_seconds);
}
BENCHMARK(BM_AutoPassWithBayerChain)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

double clock_seconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Wall time, the calling thread's CPU and the process's CPU of some frames.
struct phase_totals {
    double wall = 0;
    double caller_cpu = 0;
    double cpu = 0;
    std::int64_t frames = 0;

    bool run(bayer_chain& chain, std::int64_t frames_to_run)
    {
        for (std::int64_t i = 0; i < frames_to_run; ++i) {
            chain.restore();
            const double wall_start = clock_seconds(CLOCK_MONOTONIC);
            const double caller_start = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
            const double cpu_start = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
            const bool ran = chain.run();
            cpu += clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
            caller_cpu += clock_seconds(CLOCK_THREAD_CPUTIME_ID) - caller_start;
            wall += clock_seconds(CLOCK_MONOTONIC) - wall_start;
            ++frames;
            if (!ran)
                return false;
        }
        return true;
    }

    double per_frame_ms(double seconds) const { return frames > 0 ? 1e3 * seconds / double(frames) : 0.0; }
};

double ratio(double shared, double alone)
{
    return alone > 0 ? shared / alone : 0.0;
}

void report_sharing(benchmark::State& st, const phase_totals& alone, const phase_totals& shared)
{
    st.counters["alone_ms"] = alone.per_frame_ms(alone.wall);
    st.counters["shared_ms"] = shared.per_frame_ms(shared.wall);
    st.counters["time_ratio"] = ratio(shared.wall, alone.wall);
    st.counters["caller_cpu_alone_ms"] = alone.per_frame_ms(alone.caller_cpu);
    st.counters["caller_cpu_shared_ms"] = shared.per_frame_ms(shared.caller_cpu);
    st.counters["caller_cpu_ratio"] = ratio(shared.caller_cpu, alone.caller_cpu);
    st.counters["cpu_alone_ms"] = alone.per_frame_ms(alone.cpu);
    st.counters["cpu_shared_ms"] = shared.per_frame_ms(shared.cpu);
    st.counters["cpu_ratio"] = ratio(shared.cpu, alone.cpu);
}

// Alternates a few frames alone and as many beside the busy neighbours;
// false when a frame did not run.
bool measure_sharing(benchmark::State& st, bayer_chain& chain, bench_support::busy_neighbours& neighbours)
{
    const std::int64_t frames_per_phase = bench_support::window(4, 1);
    phase_totals alone;
    phase_totals shared;
    if (!chain.run()) // the tables and buffers of the first frame
        return false;
    for (auto _ : st) {
        neighbours.pause();
        if (!alone.run(chain, frames_per_phase))
            return false;
        neighbours.resume();
        if (!shared.run(chain, frames_per_phase))
            return false;
    }
    neighbours.pause();
    report_sharing(st, alone, shared);
    return true;
}

void BM_BayerChainOnSharedCpus(benchmark::State& st)
{
    const int width = static_cast<int>(st.range(0));
    const int height = static_cast<int>(st.range(1));
    const auto cpus = static_cast<std::size_t>(st.range(2));
    const bool pool_made_pinned = st.range(3) != 0;

    std::optional<bayer_chain> chain;
    if (!pool_made_pinned)
        chain.emplace(width, height);
    bool ok = false;
    {
        const bench_support::process_affinity_scope pinned(bench_support::last_allowed_cpus(cpus));
        if (pool_made_pinned) {
            img_pipe::parallel_pixkit::set_default_work_pool(nullptr); // the next one is made for these CPUs
            chain.emplace(width, height);
        }
        // Forked after the move: the neighbours get the same CPUs.
        bench_support::busy_neighbours neighbours(static_cast<int>(cpus));
        if (pinned.ok() && neighbours.ok())
            ok = measure_sharing(st, *chain, neighbours);
        chain.reset();
        if (pool_made_pinned)
            img_pipe::parallel_pixkit::set_default_work_pool(nullptr); // its workers stay on these CPUs
        if (!pinned.ok() || !neighbours.ok()) {
            st.SkipWithError("could not move the process or start its neighbours");
            return;
        }
    }
    if (!ok)
        st.SkipWithError("the Bayer chain did not run");
}
BENCHMARK(BM_BayerChainOnSharedCpus)
    ->ArgNames({"width", "height", "cpus", "pool_made_pinned"})
    ->ArgsProduct({{1920}, {1080}, {1, 2}, {0, 1}})
    ->ArgsProduct({{3840}, {2160}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

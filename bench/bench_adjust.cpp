// The per-frame adjustments on one thread: sharpness and denoise and gamma
// on a 1080p "YU8p" frame, brightness and contrast on "Y800", portable and
// SSE4.1. The 8-bit gamma runs through the byte table and through the pair
// table; the pair table's x_bytes is its time over the byte table's in the
// same run.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/colour_adjust.h"
#include "image_pipeline/kernels/gamma_tables.h"
#include "image_pipeline/kernels/sharpness_denoise.h"
#include "bench_anchor.h"

namespace {

using namespace img::fcc;

// Times pixel kernels over 1920x1080 frames filled from a seeded generator, so repeated runs start
// from the same bytes. Kernels arrive as capture arguments, which lets one body serve both the
// portable and the SSE4.1 registration. The gamma runs build their tables, ask bench_anchor for
// the byte table's time, and only then enter their own loop to report a ratio. The two build
// benchmarks time the making of the tables themselves. A frame owns its bytes and its descriptor
// points into them, so memory has to be declared before desc and must not be resized afterwards.
struct frame {
    std::vector<std::uint8_t> memory;
    img::img_descriptor desc;
    frame(img::fourcc_t fourcc, int w, int h, std::uint32_t seed)
        : memory(std::size_t(img::calc_buffer_size(fourcc, w, h))),
          desc(img::make_img_descriptor({fourcc, w, h, img::calc_buffer_size(fourcc, w, h)}, memory.data()))
    {
        std::mt19937 gen(seed);
        for (auto& b : memory)
            b = static_cast<std::uint8_t>(gen());
    }
};

void BM_SharpnessDenoiseYu8p(benchmark::State& st, img_filter::sharpness_kernel kernel)
{
    frame src(YU8p, 1920, 1080, 1), dst(YU8p, 1920, 1080, 2);
    img_filter::inplace_params params;
    params.sharpness = 7;
    params.denoise = 12;
    for (auto _ : st) {
        kernel(dst.desc, src.desc, params);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * 1920 * 1080);
}
BENCHMARK_CAPTURE(BM_SharpnessDenoiseYu8p, portable, img_filter::c_sharpness_denoise_8bit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SharpnessDenoiseYu8p, sse41, img_filter::sse41_sharpness_denoise_8bit)->Unit(benchmark::kMillisecond);

// The gamma block with its pair table, built once.
struct gamma_tables {
    std::unique_ptr<img_filter::gamma_lut_block> block = std::make_unique<img_filter::gamma_lut_block>();
    std::unique_ptr<img_filter::gamma_pair_table> pairs = std::make_unique<img_filter::gamma_pair_table>();
    explicit gamma_tables(float gamma)
    {
        img_filter::build_gamma_luts(*block, gamma);
        img_filter::build_gamma_pair_table(*pairs, block->lut8);
    }
};

double byte_table_seconds()
{
    // The frame and the tables are built on each call, but the kernel runs only while the key has
    // no time yet; later calls get the stored median.
    frame image(YU8p, 1920, 1080, 1);
    const gamma_tables tables(0.45f);
    return bench_anchor::anchor_seconds("gamma byte table", [&] { img_filter::apply_lut_kernel(image.desc, *tables.block); });
}

void BM_GammaYu8p(benchmark::State& st, bool pair_table)
{
    frame image(YU8p, 1920, 1080, 1);
    const gamma_tables tables(0.45f);
    // Taken before the loop, so that the anchor's ten calls (one warm-up, nine timed) stay out of
    // this benchmark's own time.
    const double anchor = byte_table_seconds();
    if (pair_table)
        bench_anchor::run_with_ratio(
            st, [&] { img_filter::apply_lut_kernel(image.desc, *tables.block, *tables.pairs); }, "x_bytes", anchor);
    else
        bench_anchor::run_with_ratio(st, [&] { img_filter::apply_lut_kernel(image.desc, *tables.block); }, "x_bytes", anchor);
    st.SetItemsProcessed(st.iterations() * 1920 * 1080);
}
BENCHMARK_CAPTURE(BM_GammaYu8p, byte_table, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GammaYu8p, pair_table, true)->Unit(benchmark::kMillisecond);

void BM_GammaPairTableBuild(benchmark::State& st)
{
    const gamma_tables tables(0.45f);
    // Allocated once and overwritten by each iteration, so that only the fill is timed and not the
    // allocation.
    auto pairs = std::make_unique<img_filter::gamma_pair_table>();
    for (auto _ : st) {
        img_filter::build_gamma_pair_table(*pairs, tables.block->lut8);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GammaPairTableBuild)->Unit(benchmark::kMicrosecond);

void BM_GammaTableBuild(benchmark::State& st)
{
    auto block = std::make_unique<img_filter::gamma_lut_block>();
    float gamma = 0.4f;
    for (auto _ : st) {
        img_filter::build_gamma_luts(*block, gamma);
        // The gamma moves on with each build, 0.4, 0.401, 0.402 and so on, so that successive
        // builds do not repeat the same input.
        gamma += 0.001f;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GammaTableBuild)->Unit(benchmark::kMillisecond);

void BM_BrightnessContrastY800(benchmark::State& st, img_filter::inplace_kernel kernel)
{
    // The kernel has one frame for input and output: from the second iteration on it works on its
    // own last result, no longer on the random fill.
    frame image(Y800, 1920, 1080, 1);
    img_filter::inplace_params params;
    params.brightness = 0.05f;
    params.contrast = 0.3f;
    for (auto _ : st) {
        kernel(image.desc, params);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * 1920 * 1080);
}
BENCHMARK_CAPTURE(BM_BrightnessContrastY800, portable, img_filter::brightness_contrast8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrightnessContrastY800, sse41, img_filter::sse41_brightness_contrast8)->Unit(benchmark::kMillisecond);

} // namespace

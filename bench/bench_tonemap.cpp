// Tone mapping of a 1080p frame on one thread: each kernel with fixed
// factors (curve and table already built, as on every frame after the
// first), and the per-frame factor computation, which measures the frame
// and rebuilds the curve.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/tone_mapping.h"
#include "image_pipeline/kernels/tone_mapping_factors.h"

namespace {

using namespace img::fcc;

constexpr int k_width = 1920;
constexpr int k_height = 1080;

struct frame {
    std::vector<std::uint8_t> memory;
    img::img_descriptor desc;
    explicit frame(img::fourcc_t fourcc)
        : memory(std::size_t(img::calc_buffer_size(fourcc, k_width, k_height))),
          desc(img::make_img_descriptor({fourcc, k_width, k_height, img::calc_buffer_size(fourcc, k_width, k_height)},
                                        memory.data()))
    {
        std::mt19937 gen(7);
        if (img::get_fcc_info(fourcc).is_float) {
            auto* samples = reinterpret_cast<float*>(memory.data());
            for (std::size_t i = 0; i < memory.size() / 4; ++i)
                samples[i] = std::uniform_real_distribution<float>(0.0f, 1.0f)(gen);
            return;
        }
        for (auto& b : memory)
            b = static_cast<std::uint8_t>(gen());
    }
};

// The image is mapped in place again on every iteration; the kernels' cost
// does not depend on the values.
void BM_ToneMap(benchmark::State& st, img_filter::inplace_kernel kernel, img::fourcc_t fourcc)
{
    frame image(fourcc);
    auto state = std::make_unique<img_filter::tonemapping_state>();
    const img_filter::tonemapping_factors factors{1.0f, 0.3f, 0.4f, 0.7f, 1.2f, -0.05f};
    std::vector<std::uint8_t> scratch(img_filter::tonemapping_scratch_size(image.desc));
    img_filter::tonemapping_kernel_params params;
    params.tonemapping_factors = &factors;
    params.work_context = state.get();
    params.scratch = scratch.data();
    params.scratch_bytes = scratch.size();
    for (auto _ : st) {
        kernel(image.desc, params);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * k_width * k_height);
}
BENCHMARK_CAPTURE(BM_ToneMap, y8, img_filter::tonemap_y8, Y800)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToneMap, y16, img_filter::tonemap_y16, Y16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToneMap, bayer8, img_filter::tonemap_bayer8, RGGB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToneMap, portable_bayer16, img_filter::tonemap_bayer16, RG16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToneMap, sse41_bayer16, img_filter::sse41_tonemap_bayer16, RG16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToneMap, portable_bayer_float, img_filter::tonemap_bayer_float, RGf0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToneMap, sse41_bayer_float, img_filter::sse41_tonemap_bayer_float, RGf0)->Unit(benchmark::kMillisecond);

// What a frame with computed factors costs before its kernel runs.
void BM_ToneMappingFactors(benchmark::State& st, img::fourcc_t fourcc)
{
    frame image(fourcc);
    auto state = std::make_unique<img_filter::tonemapping_state>();
    img_filter::tonemapping_factors factors;
    for (auto _ : st) {
        img_filter::calc_tonemapping_factors(factors, image.desc, *state, 1.0f, 0.3f);
        benchmark::DoNotOptimize(factors);
    }
    st.SetItemsProcessed(st.iterations() * k_width * k_height);
}
BENCHMARK_CAPTURE(BM_ToneMappingFactors, y8, Y800)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ToneMappingFactors, bayer16, RG16)->Unit(benchmark::kMillisecond);

} // namespace

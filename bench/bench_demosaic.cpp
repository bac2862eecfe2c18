// Bayer "RGGB" to "BGR3" with the colour matrix: the portable and the SSE4.1
// kernel on one thread, beside OpenCV's bilinear demosaic when installed;
// and the edge-directed demosaic to "BGR3" and "BGR4" with matrix and green fix.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(BRUMO_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "image_pipeline/img/colour_params.h"
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/demosaic_edge.h"
#include "image_pipeline/kernels/demosaic_matrix.h"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    std::mt19937 gen(seed);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(gen());
    return v;
}

img_filter::transform::transform_params matrix_params()
{
    img_filter::transform::transform_params p;
    p.color_matrix_enable = 1;
    const float m[9] = {1.2f, -0.1f, -0.1f, -0.2f, 1.3f, -0.1f, 0.05f, -0.3f, 1.25f};
    std::memcpy(p.color_matrix, m, sizeof m);
    p.white_balance_gains[0] = 1.3f;
    p.white_balance_gains[2] = 0.9f;
    return p;
}

void BM_DemosaicRggbToBgr3(benchmark::State& st, img_filter::transform_kernel kernel)
{
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    auto src_mem = random_bytes(std::size_t(w) * h, 1);
    std::vector<std::uint8_t> dst_mem(std::size_t(w) * h * 3);
    const auto src = img::make_img_descriptor({img::fcc::RGGB, w, h, w * h}, src_mem.data());
    const auto dst = img::make_img_descriptor({img::fcc::BGR3, w, h, w * h * 3}, dst_mem.data());
    const auto params = matrix_params();
    for (auto _ : st) {
        kernel(dst, src, params);
        benchmark::DoNotOptimize(dst_mem.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}

BENCHMARK_CAPTURE(BM_DemosaicRggbToBgr3, portable, img_filter::c_demosaic_matrix_bayer8)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemosaicRggbToBgr3, sse41, img_filter::sse41_demosaic_matrix_bayer8)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_DemosaicEdge(benchmark::State& st, img_filter::transform_kernel kernel, img::fourcc_t out, int bpp)
{
    const int w = 1920, h = 1080;
    auto src_mem = random_bytes(std::size_t(w) * h, 2);
    std::vector<std::uint8_t> dst_mem(std::size_t(w) * h * bpp);
    const auto src = img::make_img_descriptor({img::fcc::RGGB, w, h, w * h}, src_mem.data());
    const auto dst = img::make_img_descriptor({out, w, h, w * h * bpp}, dst_mem.data());
    auto params = matrix_params();
    params.edge_demosaic_fix = 1;
    for (auto _ : st) {
        kernel(dst, src, params);
        benchmark::DoNotOptimize(dst_mem.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}

BENCHMARK_CAPTURE(BM_DemosaicEdge, portable_bgr3, img_filter::c_demosaic_edge_bgr3, img::fcc::BGR3, 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemosaicEdge, sse41_bgr3, img_filter::sse41_demosaic_edge_bgr3, img::fcc::BGR3, 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemosaicEdge, portable_bgr4, img_filter::c_demosaic_edge_bgr4, img::fcc::BGR4, 4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemosaicEdge, sse41_bgr4, img_filter::sse41_demosaic_edge_bgr4, img::fcc::BGR4, 4)
    ->Unit(benchmark::kMillisecond);

#if defined(BRUMO_HAVE_OPENCV)
void BM_OpenCvBayerRgToBgrBilinear(benchmark::State& st)
{
    cv::setNumThreads(1);
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    auto src_mem = random_bytes(std::size_t(w) * h, 1);
    cv::Mat src(h, w, CV_8UC1, src_mem.data());
    cv::Mat dst(h, w, CV_8UC3);
    for (auto _ : st) {
        cv::cvtColor(src, dst, cv::COLOR_BayerRG2BGR);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_OpenCvBayerRgToBgrBilinear)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
#endif

} // namespace

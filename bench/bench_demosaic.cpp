// Bayer "RGGB" to "BGR3" with the colour matrix: the portable, SSE4.1 and
// AVX2 kernels on one thread, each reporting x_anchor, its time over the
// anchor's in the same run: a plain bilinear demosaic followed by a 3x3
// colour transform, the work these kernels do, written here in portable C++
// (no outside library) and compiled at -O3. When OpenCV is installed, the
// same work done by OpenCV (cv::cvtColor's bilinear Bayer to BGR, then
// cv::transform with a 3x3 matrix) is a second anchor, x_opencv, and its
// bilinear demosaic alone a third, x_opencv_bilinear; OpenCV runs on one
// thread as well. Then the edge-directed demosaic to "BGR3" and "BGR4" with
// matrix and green fix, reporting x_anchor against the same anchor and, with
// OpenCV, x_opencv_edge_aware against OpenCV's edge-aware Bayer to BGR.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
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
#include "bench_anchor.h"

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

// --- The anchor: bilinear demosaic, then a 3x3 colour transform ----------------
// Benchmark programs are built at -O1; the anchor gets the optimisation our
// kernels get, so that the ratio compares like with like.
#pragma GCC push_options
#pragma GCC optimize("O3")

// Lines of "RGGB" (even lines R G, odd lines G B) to B, G, R bytes: each
// missing colour is the rounded average of its nearest samples (the cross,
// the diagonal, or the pair across or above and below); then every pixel is
// multiplied by a 3x3 matrix and an offset added, in single precision,
// rounded and saturated to bytes. Columns 1 to w - 2 of lines 1 to h - 2
// (the border stays as it was). Written as plain loops over planar line
// buffers, with the column parity in a table, so that the compiler
// vectorises them.
struct anchor_lines {
    std::vector<std::uint8_t> odd_column;
    std::vector<float> r, g, b;
    std::vector<std::uint8_t> out_b, out_g, out_r;
    explicit anchor_lines(int w)
        : odd_column(std::size_t(w)), r(std::size_t(w)), g(std::size_t(w)), b(std::size_t(w)), out_b(std::size_t(w)),
          out_g(std::size_t(w)), out_r(std::size_t(w))
    {
        for (int x = 0; x < w; ++x)
            odd_column[std::size_t(x)] = static_cast<std::uint8_t>(x & 1);
    }
};

void bilinear_line(const std::uint8_t* __restrict up, const std::uint8_t* __restrict s,
                   const std::uint8_t* __restrict down, anchor_lines& lines, int w, bool odd_line)
{
    const std::uint8_t* __restrict odd = lines.odd_column.data();
    float* __restrict r = lines.r.data();
    float* __restrict g = lines.g.data();
    float* __restrict b = lines.b.data();
    const int end = w - 1;
    // Column parity as 0 or 1 selects by arithmetic: no branch in the loop.
    const int line = odd_line ? 1 : 0;
    for (int x = 1; x < end; ++x) {
        const int centre = s[x];
        const int cross = (up[x] + down[x] + s[x - 1] + s[x + 1] + 2) >> 2;
        const int diagonal = (up[x - 1] + up[x + 1] + down[x - 1] + down[x + 1] + 2) >> 2;
        const int across = (s[x - 1] + s[x + 1] + 1) >> 1;
        const int vertical = (up[x] + down[x] + 1) >> 1;
        const int column = odd[x];
        // Even lines: R G (the R site's blue is diagonal, the G site's is
        // vertical); odd lines: G B.
        const int even_r = centre + (across - centre) * column, odd_r = vertical + (diagonal - vertical) * column;
        const int even_b = diagonal + (vertical - diagonal) * column, odd_b = across + (centre - across) * column;
        const int even_g = cross + (centre - cross) * column, odd_g = centre + (cross - centre) * column;
        r[x] = static_cast<float>(even_r + (odd_r - even_r) * line);
        g[x] = static_cast<float>(even_g + (odd_g - even_g) * line);
        b[x] = static_cast<float>(even_b + (odd_b - even_b) * line);
    }
}

// Rounded (halves away from zero above 0) and saturated; negative values
// truncate to 0 or below and are clamped.
inline int saturate(float v)
{
    const int i = static_cast<int>(v + 0.5f);
    return i < 0 ? 0 : i > 255 ? 255 : i;
}

void transform_line(const float* __restrict b, const float* __restrict g, const float* __restrict r,
                    std::uint8_t* __restrict out_b, std::uint8_t* __restrict out_g, std::uint8_t* __restrict out_r,
                    int w, const float (&m)[3][3], const float (&offset)[3])
{
    const float m00 = m[0][0], m01 = m[0][1], m02 = m[0][2], m10 = m[1][0], m11 = m[1][1], m12 = m[1][2];
    const float m20 = m[2][0], m21 = m[2][1], m22 = m[2][2], o0 = offset[0], o1 = offset[1], o2 = offset[2];
    for (int x = 1; x < w - 1; ++x) {
        out_b[x] = static_cast<std::uint8_t>(saturate(m00 * b[x] + m01 * g[x] + m02 * r[x] + o0));
        out_g[x] = static_cast<std::uint8_t>(saturate(m10 * b[x] + m11 * g[x] + m12 * r[x] + o1));
        out_r[x] = static_cast<std::uint8_t>(saturate(m20 * b[x] + m21 * g[x] + m22 * r[x] + o2));
    }
}

void interleave_line(const std::uint8_t* __restrict b, const std::uint8_t* __restrict g,
                     const std::uint8_t* __restrict r, std::uint8_t* __restrict out, int w)
{
    for (int x = 1; x < w - 1; ++x) {
        out[3 * x] = b[x];
        out[3 * x + 1] = g[x];
        out[3 * x + 2] = r[x];
    }
}

void anchor_line(const std::uint8_t* s, int w, bool odd_line, anchor_lines& l, std::uint8_t* out,
                 const float (&m)[3][3], const float (&offset)[3])
{
    bilinear_line(s - w, s, s + w, l, w, odd_line);
    transform_line(l.b.data(), l.g.data(), l.r.data(), l.out_b.data(), l.out_g.data(), l.out_r.data(), w, m, offset);
    interleave_line(l.out_b.data(), l.out_g.data(), l.out_r.data(), out, w);
}

#pragma GCC pop_options

void run_anchor(const std::uint8_t* src, std::uint8_t* dst, int w, int h)
{
    static const float m[3][3] = {{1.25f, -0.3f, 0.05f}, {-0.1f, 1.3f, -0.2f}, {-0.1f, -0.1f, 1.2f}};
    static const float offset[3] = {2.0f, -1.0f, 0.5f};
    anchor_lines lines(w);
    for (int y = 1; y + 1 < h; ++y)
        anchor_line(src + std::size_t(y) * w, w, (y & 1) != 0, lines, dst + std::size_t(y) * w * 3, m, offset);
}

// The anchor's seconds per frame of this size, measured once per run.
double anchor_seconds(int w, int h)
{
    const std::vector<std::uint8_t> src = random_bytes(std::size_t(w) * h, 1);
    std::vector<std::uint8_t> dst(std::size_t(w) * h * 3);
    return bench_anchor::anchor_seconds("bilinear+3x3 " + std::to_string(w) + "x" + std::to_string(h), [&] {
        run_anchor(src.data(), dst.data(), w, h);
        benchmark::DoNotOptimize(dst.data());
    });
}

void BM_AnchorBilinearTransform3x3(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    auto src_mem = random_bytes(std::size_t(w) * h, 1);
    std::vector<std::uint8_t> dst_mem(std::size_t(w) * h * 3);
    bench_anchor::run_with_ratio(
        st, [&] { run_anchor(src_mem.data(), dst_mem.data(), w, h); }, "x_anchor", anchor_seconds(w, h));
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_AnchorBilinearTransform3x3)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

#if defined(BRUMO_HAVE_OPENCV)
// OpenCV's anchors on one frame of each size: the bilinear demosaic alone,
// or followed by a 3x3 colour transform (the coefficients of run_anchor).
struct opencv_frame {
    std::vector<std::uint8_t> memory;
    cv::Mat src;
    cv::Mat bgr;
    cv::Mat out;

    // One untimed run allocates and touches the destination images, as our
    // kernels' destinations are touched before they are timed.
    opencv_frame(int w, int h) : memory(random_bytes(std::size_t(w) * h, 1)), src(h, w, CV_8UC1, memory.data())
    {
        cv::setNumThreads(1);
        bilinear_transform();
    }

    void bilinear() { cv::cvtColor(src, bgr, cv::COLOR_BayerRG2BGR); }

    void edge_aware() { cv::cvtColor(src, bgr, cv::COLOR_BayerRG2BGR_EA); }

    void bilinear_transform()
    {
        static const cv::Matx33f m(1.25f, -0.3f, 0.05f, -0.1f, 1.3f, -0.2f, -0.1f, -0.1f, 1.2f);
        bilinear();
        cv::transform(bgr, out, m);
    }
};

std::string size_key(const char* name, int w, int h)
{
    return std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h);
}

double opencv_bilinear_seconds(int w, int h)
{
    opencv_frame frame(w, h);
    return bench_anchor::anchor_seconds(size_key("opencv bilinear", w, h), [&] { frame.bilinear(); });
}

double opencv_transform_seconds(int w, int h)
{
    opencv_frame frame(w, h);
    return bench_anchor::anchor_seconds(size_key("opencv bilinear+3x3", w, h), [&] { frame.bilinear_transform(); });
}

double opencv_edge_aware_seconds(int w, int h)
{
    opencv_frame frame(w, h);
    return bench_anchor::anchor_seconds(size_key("opencv edge-aware", w, h), [&] { frame.edge_aware(); });
}

void BM_OpenCvBayerRgToBgrBilinear(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    opencv_frame frame(w, h);
    bench_anchor::run_with_ratio(st, [&] { frame.bilinear(); }, "x_opencv_bilinear", opencv_bilinear_seconds(w, h));
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_OpenCvBayerRgToBgrBilinear)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_OpenCvBilinearTransform3x3(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    opencv_frame frame(w, h);
    bench_anchor::run_with_ratio(st, [&] { frame.bilinear_transform(); }, "x_opencv", opencv_transform_seconds(w, h));
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_OpenCvBilinearTransform3x3)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_OpenCvBayerRgToBgrEdgeAware(benchmark::State& st)
{
    const int w = 1920, h = 1080;
    opencv_frame frame(w, h);
    bench_anchor::run_with_ratio(st, [&] { frame.edge_aware(); }, "x_opencv_edge_aware", opencv_edge_aware_seconds(w, h));
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_OpenCvBayerRgToBgrEdgeAware)->Unit(benchmark::kMillisecond);
#endif

bool cpu_runs_avx2()
{
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
}

void BM_DemosaicRggbToBgr3(benchmark::State& st, img_filter::transform_kernel kernel, bool needs_avx2)
{
    if (needs_avx2 && !cpu_runs_avx2()) {
        st.SkipWithError("no AVX2 on this processor");
        return;
    }
    const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
    auto src_mem = random_bytes(std::size_t(w) * h, 1);
    std::vector<std::uint8_t> dst_mem(std::size_t(w) * h * 3);
    const auto src = img::make_img_descriptor({img::fcc::RGGB, w, h, w * h}, src_mem.data());
    const auto dst = img::make_img_descriptor({img::fcc::BGR3, w, h, w * h * 3}, dst_mem.data());
    const auto params = matrix_params();
    const double anchor = anchor_seconds(w, h);
#if defined(BRUMO_HAVE_OPENCV)
    const double opencv = opencv_transform_seconds(w, h), opencv_bilinear = opencv_bilinear_seconds(w, h);
#endif
    const double per_call = bench_anchor::run_with_ratio(st, [&] { kernel(dst, src, params); }, "x_anchor", anchor);
#if defined(BRUMO_HAVE_OPENCV)
    bench_anchor::add_ratio(st, "x_opencv", per_call, opencv);
    bench_anchor::add_ratio(st, "x_opencv_bilinear", per_call, opencv_bilinear);
#else
    static_cast<void>(per_call);
#endif
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}

BENCHMARK_CAPTURE(BM_DemosaicRggbToBgr3, portable, img_filter::c_demosaic_matrix_bayer8, false)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemosaicRggbToBgr3, sse41, img_filter::sse41_demosaic_matrix_bayer8, false)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DemosaicRggbToBgr3, avx2, img_filter::avx2_demosaic_matrix_bayer8, true)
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
    const double anchor = anchor_seconds(w, h);
#if defined(BRUMO_HAVE_OPENCV)
    const double opencv = opencv_edge_aware_seconds(w, h);
#endif
    const double per_call = bench_anchor::run_with_ratio(st, [&] { kernel(dst, src, params); }, "x_anchor", anchor);
#if defined(BRUMO_HAVE_OPENCV)
    bench_anchor::add_ratio(st, "x_opencv_edge_aware", per_call, opencv);
#else
    static_cast<void>(per_call);
#endif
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

} // namespace

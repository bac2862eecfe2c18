// "YUY2" to "BGR4" and "YU8p" to "BGR3" on one thread: the portable, SSE4.1
// and AVX2 kernels, beside libyuv's when installed. Each of our kernels
// reports x_portable, its time over the portable kernel's for the same
// conversion measured in the same run (the anchor that is always there).
// The SSE4.1 set has no direct "YUY2" to "BGR4" kernel; its path is
// "YUY2" -> "YU8p" -> "BGR4". The AVX2 set converts "YUY2" in one pass.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(BRUMO_HAVE_LIBYUV)
#include <libyuv.h>
#endif

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/yuv_kernels.h"
#include "bench_anchor.h"

namespace {

using namespace img::fcc;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> v(n);
    std::mt19937 gen(seed);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(gen());
    return v;
}

struct frame {
    std::vector<std::uint8_t> memory;
    img::img_descriptor desc;
    frame(img::fourcc_t fourcc, int w, int h, std::uint32_t seed)
        : memory(random_bytes(std::size_t(img::calc_buffer_size(fourcc, w, h)), seed)),
          desc(img::make_img_descriptor({fourcc, w, h, img::calc_buffer_size(fourcc, w, h)}, memory.data()))
    {
    }
};

bool cpu_runs_avx2()
{
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
}

// The portable kernel's seconds per frame, measured once per run.
double portable_seconds(const char* name, img_filter::conversion_kernel kernel, img::fourcc_t src_fourcc,
                        img::fourcc_t dst_fourcc, int w, int h)
{
    frame src(src_fourcc, w, h, 1), dst(dst_fourcc, w, h, 2);
    return bench_anchor::anchor_seconds(std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h),
                                        [&] { kernel(dst.desc, src.desc); });
}

double yuy2_anchor(int w, int h)
{
    return portable_seconds("yuy2->bgr4", img_filter::c_packed_yuv_to_bgr4<img_filter::yuv_packing::yuy2>, YUY2, BGR4,
                            w, h);
}

void BM_Yuy2ToBgr4Portable(benchmark::State& st)
{
    const int w = int(st.range(0)), h = int(st.range(1));
    frame src(YUY2, w, h, 1), dst(BGR4, w, h, 2);
    bench_anchor::run_with_ratio(
        st, [&] { img_filter::c_packed_yuv_to_bgr4<img_filter::yuv_packing::yuy2>(dst.desc, src.desc); }, "x_portable",
        yuy2_anchor(w, h));
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_Yuy2ToBgr4Portable)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_Yuy2ToBgr4Sse41ViaYu8p(benchmark::State& st)
{
    const int w = int(st.range(0)), h = int(st.range(1));
    frame src(YUY2, w, h, 1), planar(YU8p, w, h, 3), dst(BGR4, w, h, 2);
    bench_anchor::run_with_ratio(
        st,
        [&] {
            img_filter::sse41_packed_yuv_to_yu8p<img_filter::yuv_packing::yuy2>(planar.desc, src.desc);
            img_filter::sse41_yu8p_to_bgr4(dst.desc, planar.desc);
        },
        "x_portable", yuy2_anchor(w, h));
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_Yuy2ToBgr4Sse41ViaYu8p)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_Yuy2ToBgr4Avx2OnePass(benchmark::State& st)
{
    if (!cpu_runs_avx2()) {
        st.SkipWithError("no AVX2 on this processor");
        return;
    }
    const int w = int(st.range(0)), h = int(st.range(1));
    frame src(YUY2, w, h, 1), dst(BGR4, w, h, 2);
    bench_anchor::run_with_ratio(
        st, [&] { img_filter::avx2_packed_422_to_bgr4<img_filter::yuv_packing::yuy2>(dst.desc, src.desc); },
        "x_portable", yuy2_anchor(w, h));
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_Yuy2ToBgr4Avx2OnePass)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_Yu8pToBgr3(benchmark::State& st, img_filter::conversion_kernel kernel, bool needs_avx2)
{
    if (needs_avx2 && !cpu_runs_avx2()) {
        st.SkipWithError("no AVX2 on this processor");
        return;
    }
    const int w = int(st.range(0)), h = int(st.range(1));
    frame src(YU8p, w, h, 1), dst(BGR3, w, h, 2);
    const double anchor = portable_seconds("yu8p->bgr3", img_filter::c_yu8p_to_bgr3, YU8p, BGR3, w, h);
    bench_anchor::run_with_ratio(st, [&] { kernel(dst.desc, src.desc); }, "x_portable", anchor);
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK_CAPTURE(BM_Yu8pToBgr3, portable, img_filter::c_yu8p_to_bgr3, false)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Yu8pToBgr3, sse41, img_filter::sse41_yu8p_to_bgr3, false)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Yu8pToBgr3, avx2, img_filter::avx2_yu8p_to_bgr3, true)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

#if defined(BRUMO_HAVE_LIBYUV)
// libyuv picks its widest code at run time; the "sse41" cases hold it to
// the instruction sets our SSE4.1 kernels may use, for a like-for-like ratio.
constexpr int k_libyuv_all = -1;
constexpr int k_libyuv_sse41 = 0x1 | libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3
                             | libyuv::kCpuHasSSE41 | libyuv::kCpuHasERMS;

struct libyuv_cpu_mask {
    explicit libyuv_cpu_mask(int mask) { libyuv::MaskCpuFlags(mask); }
    ~libyuv_cpu_mask() { libyuv::MaskCpuFlags(k_libyuv_all); }
};

void BM_LibyuvYuy2ToArgb(benchmark::State& st, int cpu_mask)
{
    const libyuv_cpu_mask mask(cpu_mask);
    const int w = int(st.range(0)), h = int(st.range(1));
    frame src(YUY2, w, h, 1), dst(BGR4, w, h, 2);
    for (auto _ : st) {
        libyuv::YUY2ToARGB(src.desc.planes[0].data, src.desc.planes[0].pitch, dst.desc.planes[0].data,
                           dst.desc.planes[0].pitch, w, h);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK_CAPTURE(BM_LibyuvYuy2ToArgb, widest, k_libyuv_all)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyuvYuy2ToArgb, sse41, k_libyuv_sse41)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_LibyuvI444ToRgb24(benchmark::State& st, int cpu_mask)
{
    const libyuv_cpu_mask mask(cpu_mask);
    const int w = int(st.range(0)), h = int(st.range(1));
    frame src(YU8p, w, h, 1), dst(BGR3, w, h, 2);
    for (auto _ : st) {
        // libyuv's RGB24 is B, G, R in memory, the byte order of "BGR3".
        libyuv::I444ToRGB24(src.desc.planes[0].data, src.desc.planes[0].pitch, src.desc.planes[1].data,
                            src.desc.planes[1].pitch, src.desc.planes[2].data, src.desc.planes[2].pitch,
                            dst.desc.planes[0].data, dst.desc.planes[0].pitch, w, h);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK_CAPTURE(BM_LibyuvI444ToRgb24, widest, k_libyuv_all)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyuvI444ToRgb24, sse41, k_libyuv_sse41)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
#endif

} // namespace

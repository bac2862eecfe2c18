// "YUY2" to "BGR4" and "YU8p" to "BGR3" on one thread: the portable, SSE4.1
// and AVX2 kernels, beside libyuv's when installed. Each of our kernels
// reports x_portable, its time over the portable kernel's for the same
// conversion measured in the same run (the anchor that is always there).
// With libyuv installed they also report x_libyuv_sse41 and x_libyuv_widest,
// their time over libyuv's for the same conversion (YUY2ToARGB, I444ToRGB24)
// held to SSE4.1 or on its widest path, measured in the same run.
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

enum class conversion { yuy2_to_bgr4, yu8p_to_bgr3 };

// Adds x_libyuv_sse41 and x_libyuv_widest to a benchmark of ours (defined
// below, with libyuv's own benchmarks; nothing without libyuv).
void add_libyuv_ratios(benchmark::State& st, conversion which, double per_call, int w, int h);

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
    const double per_call = bench_anchor::run_with_ratio(
        st, [&] { img_filter::c_packed_yuv_to_bgr4<img_filter::yuv_packing::yuy2>(dst.desc, src.desc); }, "x_portable",
        yuy2_anchor(w, h));
    add_libyuv_ratios(st, conversion::yuy2_to_bgr4, per_call, w, h);
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK(BM_Yuy2ToBgr4Portable)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_Yuy2ToBgr4Sse41ViaYu8p(benchmark::State& st)
{
    const int w = int(st.range(0)), h = int(st.range(1));
    frame src(YUY2, w, h, 1), planar(YU8p, w, h, 3), dst(BGR4, w, h, 2);
    const double per_call = bench_anchor::run_with_ratio(
        st,
        [&] {
            img_filter::sse41_packed_yuv_to_yu8p<img_filter::yuv_packing::yuy2>(planar.desc, src.desc);
            img_filter::sse41_yu8p_to_bgr4(dst.desc, planar.desc);
        },
        "x_portable", yuy2_anchor(w, h));
    add_libyuv_ratios(st, conversion::yuy2_to_bgr4, per_call, w, h);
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
    const double per_call = bench_anchor::run_with_ratio(
        st, [&] { img_filter::avx2_packed_422_to_bgr4<img_filter::yuv_packing::yuy2>(dst.desc, src.desc); },
        "x_portable", yuy2_anchor(w, h));
    add_libyuv_ratios(st, conversion::yuy2_to_bgr4, per_call, w, h);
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
    const double per_call = bench_anchor::run_with_ratio(st, [&] { kernel(dst.desc, src.desc); }, "x_portable", anchor);
    add_libyuv_ratios(st, conversion::yu8p_to_bgr3, per_call, w, h);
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

// libyuv's conversion of one frame (random bytes of the given size).
struct libyuv_frames {
    frame src;
    frame dst;
    conversion which;

    libyuv_frames(conversion c, int w, int h)
        : src(c == conversion::yuy2_to_bgr4 ? YUY2 : YU8p, w, h, 1), dst(c == conversion::yuy2_to_bgr4 ? BGR4 : BGR3, w, h, 2),
          which(c)
    {
    }

    void run()
    {
        const img::img_plane* s = src.desc.planes;
        const img::img_plane& d = dst.desc.planes[0];
        const int w = src.desc.width, h = src.desc.height;
        if (which == conversion::yuy2_to_bgr4) {
            libyuv::YUY2ToARGB(s[0].data, s[0].pitch, d.data, d.pitch, w, h);
            return;
        }
        // libyuv's RGB24 is B, G, R in memory, the byte order of "BGR3".
        libyuv::I444ToRGB24(s[0].data, s[0].pitch, s[1].data, s[1].pitch, s[2].data, s[2].pitch, d.data, d.pitch, w, h);
    }
};

const char* conversion_name(conversion which)
{
    return which == conversion::yuy2_to_bgr4 ? "libyuv YUY2ToARGB" : "libyuv I444ToRGB24";
}

// libyuv's seconds per frame under a CPU mask, measured once per run.
double libyuv_seconds(conversion which, int cpu_mask, int w, int h)
{
    const libyuv_cpu_mask mask(cpu_mask);
    libyuv_frames frames(which, w, h);
    return bench_anchor::anchor_seconds(std::string(conversion_name(which)) + (cpu_mask == k_libyuv_all ? " widest " : " sse41 ")
                                            + std::to_string(w) + "x" + std::to_string(h),
                                        [&] { frames.run(); });
}

void BM_Libyuv(benchmark::State& st, conversion which, int cpu_mask)
{
    const int w = int(st.range(0)), h = int(st.range(1));
    const double sse41 = libyuv_seconds(which, k_libyuv_sse41, w, h);
    const double widest = libyuv_seconds(which, k_libyuv_all, w, h);
    const libyuv_cpu_mask mask(cpu_mask);
    libyuv_frames frames(which, w, h);
    const double per_call = bench_anchor::run_with_ratio(st, [&] { frames.run(); }, "x_libyuv_sse41", sse41);
    bench_anchor::add_ratio(st, "x_libyuv_widest", per_call, widest);
    st.SetItemsProcessed(st.iterations() * std::int64_t{w} * h);
}
BENCHMARK_CAPTURE(BM_Libyuv, yuy2_to_argb_widest, conversion::yuy2_to_bgr4, k_libyuv_all)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libyuv, yuy2_to_argb_sse41, conversion::yuy2_to_bgr4, k_libyuv_sse41)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libyuv, i444_to_rgb24_widest, conversion::yu8p_to_bgr3, k_libyuv_all)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libyuv, i444_to_rgb24_sse41, conversion::yu8p_to_bgr3, k_libyuv_sse41)
    ->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void add_libyuv_ratios(benchmark::State& st, conversion which, double per_call, int w, int h)
{
    bench_anchor::add_ratio(st, "x_libyuv_sse41", per_call, libyuv_seconds(which, k_libyuv_sse41, w, h));
    bench_anchor::add_ratio(st, "x_libyuv_widest", per_call, libyuv_seconds(which, k_libyuv_all, w, h));
}
#else
void add_libyuv_ratios(benchmark::State&, conversion, double, int, int) {}
#endif

} // namespace

// The AVX2 level: each of its kernels must give, byte for byte, what the
// kernel it overrides gives for the same images (the SSE4.1 demosaic and
// "YU8p" to BGR, the portable 4:2:2 to BGR), at every size its lookup or
// entry accepts, on whole images and on stripes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/kernels/demosaic_matrix.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/yuv_kernels.h"

namespace {

using namespace img::fcc;
using img_filter::transform::transform_params;
using kernel_test::guarded_image;

// The processor's own answer, which includes the OS saving the YMM state.
bool avx2_cpu_runs_avx2()
{
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
}

#define BRUMO_SKIP_WITHOUT_AVX2()                                                                                           \
    do {                                                                                                              \
        if (!avx2_cpu_runs_avx2())                                                                                         \
            GTEST_SKIP() << "this processor (or its OS) has no AVX2: the AVX2 kernels cannot run here";              \
    } while (false)

img::img_type avx2_type_of(img::fourcc_t f, int w, int h)
{
    return {f, w, h, img::calc_buffer_size(f, w, h)};
}

transform_params avx2_colourful_params()
{
    transform_params p;
    p.white_balance_gains[0] = 1.3f;
    p.white_balance_gains[2] = 0.8f;
    p.white_balance_gains[3] = 1.1f;
    p.color_matrix_enable = 1;
    const float m[9] = {1.2f, -0.1f, -0.1f, -0.2f, 1.3f, -0.1f, 0.05f, -0.3f, 1.25f};
    std::memcpy(p.color_matrix, m, sizeof m);
    p.contrast = 0.2f;
    p.brightness = 0.05f;
    p.saturation = 1.4f;
    p.hue = 0.1f;
    return p;
}

// Drives results past both ends of the byte range.
transform_params avx2_saturating_params()
{
    transform_params p = avx2_colourful_params();
    p.white_balance_gains[0] = 3.9f;
    p.white_balance_gains[2] = 0.1f;
    p.contrast = 1.5f;
    p.brightness = -0.4f;
    p.saturation = 3.5f;
    return p;
}

// Results far beyond the byte range (where a float to integer conversion
// answers INT_MIN) and results that are not numbers.
transform_params avx2_huge_params()
{
    transform_params p = avx2_colourful_params();
    p.white_balance_gains[0] = 1e30f;
    p.white_balance_gains[2] = -1e30f;
    return p;
}

transform_params avx2_not_a_number_params()
{
    transform_params p = avx2_colourful_params();
    p.color_matrix[4] = std::numeric_limits<float>::quiet_NaN();
    return p;
}

// The pipeline's stripe of lines [first, first + lines) of an image.
img::img_descriptor avx2_stripe_of(const img::img_descriptor& whole, int first, int lines, bool last)
{
    img::img_descriptor d = whole;
    d.height = lines;
    d.buffer_size = img::calc_buffer_size(whole.fourcc, whole.width, lines);
    const img::fcc_info info = img::get_fcc_info(whole.fourcc);
    for (int p = 0; p < 4; ++p) {
        if (!d.planes[p].data)
            continue;
        const int sub = info.plane_count > 1 ? std::max(1, info.planes[p].subsampling_y) : 1;
        d.planes[p].data += std::ptrdiff_t(first / sub) * d.planes[p].pitch;
    }
    if (first > 0)
        d.flags |= img::img_flag_lines_above;
    if (!last)
        d.flags |= img::img_flag_lines_below;
    return d;
}

// --- The set ----------------------------------------------------------------------

TEST(Avx2Set, NeedsAvxAndAvx2AndServesOnlyWhatItOverrides)
{
    const img_filter::filter_function_set set = img_filter::avx2_function_set();
    EXPECT_EQ(set.required_features, img_filter::cpu_feature_avx | img_filter::cpu_feature_avx2);
    ASSERT_NE(set.demosaic_matrix, nullptr);
    EXPECT_EQ(set.demosaic_edge, nullptr);
    EXPECT_EQ(set.q518_pixelfix, nullptr);
    EXPECT_EQ(set.unpack_lookup_count, 0u);
    EXPECT_EQ(set.pwl_lookup_count, 0u);

    const struct {
        const char* name;
        img::fourcc_t dst, src;
        int width;
        img_filter::transform_kernel kernel;
    } cases[] = {
        {"bgr3_from_rggb", BGR3, RGGB, 640, img_filter::avx2_demosaic_matrix_bayer8},
        {"bgr4_from_ba81", BGR4, BA81, 640, img_filter::avx2_demosaic_matrix_bayer8},
        {"yu8p_from_gbrg", YU8p, GBRG, 20, img_filter::avx2_demosaic_matrix_bayer8},
        {"yv12_from_grbg", YV12, GRBG, 640, img_filter::avx2_demosaic_matrix_yv12},
        {"narrower_than_sse41_group", BGR3, RGGB, 18, nullptr},
        {"sixteen_bit_left_to_sse41", RGB6, RG16, 640, nullptr},
        {"sixteen_bit_yugp_left_to_sse41", YUGp, BG16, 640, nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(set.demosaic_matrix(avx2_type_of(c.dst, c.width, 8), avx2_type_of(c.src, c.width, 8)), c.kernel) << c.name;

    std::vector<std::pair<img::fourcc_t, img::fourcc_t>> pairs;
    for (std::uint64_t i = 0; i < set.conversion_kernel_count; ++i) {
        const auto list = set.conversion_kernels[i]();
        for (std::uint64_t e = 0; e < list.count; ++e) {
            EXPECT_NE(list.entries[e].kernel, nullptr);
            EXPECT_EQ(list.entries[e].min_width, 32) << "blocks of 32 pixels must fit the line";
            pairs.emplace_back(list.entries[e].dst_fourcc, list.entries[e].src_fourcc);
        }
    }
    const std::vector<std::pair<img::fourcc_t, img::fourcc_t>> expected = {
        {BGR4, YU8p}, {BGR3, YU8p}, {BGR4, YUY2}, {BGR3, YUY2}, {BGR4, UYVY}, {BGR3, UYVY}};
    EXPECT_EQ(pairs, expected);
}

// --- Matrix demosaic ------------------------------------------------------------

struct avx2_demosaic_case {
    const char* name;
    img::fourcc_t src;
    img::fourcc_t dst;
    int width;
    int height;
    int extra_pitch;
    int start_offset;
};

const avx2_demosaic_case k_avx2_demosaic_cases[] = {
    {"rggb_bgr3_20x6_narrowest", RGGB, BGR3, 20, 6, 0, 0},
    {"ba81_bgr4_38x8", BA81, BGR4, 38, 8, 3, 1},
    {"gbrg_yu8p_34x6", GBRG, YU8p, 34, 6, 0, 5},
    {"grbg_bgr3_52x10", GRBG, BGR3, 52, 10, 7, 0},
    {"rggb_yv12_20x4", RGGB, YV12, 20, 4, 0, 0},
    {"grbg_yv12_44x8", GRBG, YV12, 44, 8, 9, 3},
    {"ba81_yu8p_130x12", BA81, YU8p, 130, 12, 0, 2},
    {"rggb_bgr3_1922x4", RGGB, BGR3, 1922, 4, 5, 7},
    {"gbrg_bgr4_1924x4", GBRG, BGR4, 1924, 4, 0, 0},
};

class Avx2Demosaic : public ::testing::TestWithParam<avx2_demosaic_case> {};

TEST_P(Avx2Demosaic, EqualsTheSse41Kernel)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const avx2_demosaic_case& c = GetParam();
    const img::img_type dt = avx2_type_of(c.dst, c.width, c.height), st = avx2_type_of(c.src, c.width, c.height);
    const img_filter::transform_kernel avx2 = img_filter::avx2_find_demosaic_matrix_kernel(dt, st);
    const img_filter::transform_kernel sse41 = img_filter::sse41_find_demosaic_matrix_kernel(dt, st);
    ASSERT_NE(avx2, nullptr);
    ASSERT_NE(sse41, nullptr);
    guarded_image src(c.src, c.width, c.height, c.extra_pitch, c.start_offset);
    src.fill_random(17);
    int seen = 0;
    for (const transform_params& params : {transform_params{}, avx2_colourful_params(), avx2_saturating_params(),
                                           avx2_huge_params(), avx2_not_a_number_params()}) {
        guarded_image expected(c.dst, c.width, c.height), actual(c.dst, c.width, c.height, c.extra_pitch, c.start_offset);
        expected.fill(0xEE);
        actual.fill(0xEE);
        kernel_test::run_guarded(sse41, expected, src, params);
        kernel_test::run_guarded(avx2, actual, src, params);
        EXPECT_EQ(actual.pixels(), expected.pixels()) << "parameter set " << seen;
        ++seen;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Avx2Demosaic, ::testing::ValuesIn(k_avx2_demosaic_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Avx2DemosaicStripes, StripesOf64And64And72LinesEqualTheSse41WholeImage)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const int w = 48, h = 200;
    const int stripes[] = {64, 64, 72};
    for (const img::fourcc_t dst_fourcc : {BGR3, BGR4, YU8p, YV12}) {
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&dst_fourcc), 4));
        guarded_image src(GRBG, w, h);
        src.fill_random(23);
        const transform_params params = avx2_colourful_params();
        const img::img_type dt = avx2_type_of(dst_fourcc, w, h), st = avx2_type_of(GRBG, w, h);
        guarded_image whole(dst_fourcc, w, h), striped(dst_fourcc, w, h);
        whole.fill(0x3c);
        striped.fill(0x3c);
        img_filter::sse41_find_demosaic_matrix_kernel(dt, st)(whole.desc(), src.desc(), params);
        const img_filter::transform_kernel avx2 = img_filter::avx2_find_demosaic_matrix_kernel(dt, st);
        ASSERT_NE(avx2, nullptr);
        int first = 0;
        for (std::size_t i = 0; i < std::size(stripes); ++i) {
            const bool last = i + 1 == std::size(stripes);
            avx2(avx2_stripe_of(striped.desc(), first, stripes[i], last), avx2_stripe_of(src.desc(), first, stripes[i], last), params);
            first += stripes[i];
        }
        EXPECT_EQ(striped.pixels(), whole.pixels());
        EXPECT_TRUE(striped.guards_intact());
    }
}

// --- YUV to BGR -----------------------------------------------------------------

using avx2_conversion = img_filter::conversion_kernel;

struct avx2_yuv_case {
    const char* name;
    img::fourcc_t src;
    img::fourcc_t dst;
    avx2_conversion avx2;
    avx2_conversion overridden; // what the same request got before the AVX2 level
};

const avx2_yuv_case k_avx2_yuv_cases[] = {
    {"yu8p_bgr3", YU8p, BGR3, img_filter::avx2_yu8p_to_bgr3, img_filter::sse41_yu8p_to_bgr3},
    {"yu8p_bgr4", YU8p, BGR4, img_filter::avx2_yu8p_to_bgr4, img_filter::sse41_yu8p_to_bgr4},
    {"yuy2_bgr3", YUY2, BGR3, img_filter::avx2_packed_422_to_bgr3<img_filter::yuv_packing::yuy2>,
     img_filter::c_packed_yuv_to_bgr3<img_filter::yuv_packing::yuy2>},
    {"yuy2_bgr4", YUY2, BGR4, img_filter::avx2_packed_422_to_bgr4<img_filter::yuv_packing::yuy2>,
     img_filter::c_packed_yuv_to_bgr4<img_filter::yuv_packing::yuy2>},
    {"uyvy_bgr3", UYVY, BGR3, img_filter::avx2_packed_422_to_bgr3<img_filter::yuv_packing::uyvy>,
     img_filter::c_packed_yuv_to_bgr3<img_filter::yuv_packing::uyvy>},
    {"uyvy_bgr4", UYVY, BGR4, img_filter::avx2_packed_422_to_bgr4<img_filter::yuv_packing::uyvy>,
     img_filter::c_packed_yuv_to_bgr4<img_filter::yuv_packing::uyvy>},
};

// Widths from the narrowest the entries admit, across the block size, to a
// full line with a partial last block; odd widths only where allowed.
const int k_avx2_yuv_widths[] = {32, 33, 34, 47, 62, 64, 66, 100, 1922, 1923};

class Avx2Yuv : public ::testing::TestWithParam<avx2_yuv_case> {};

TEST_P(Avx2Yuv, EqualsTheOverriddenKernelAtEveryAcceptedWidth)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const avx2_yuv_case& c = GetParam();
    int compared = 0;
    for (const int w : k_avx2_yuv_widths) {
        if (c.src != YU8p && w % 2 != 0)
            continue; // the 4:2:2 entries ask for even widths
        for (const int h : {1, 3}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            guarded_image src(c.src, w, h, w % 7, w % 5);
            src.fill_random(static_cast<std::uint32_t>(w * 31 + h));
            guarded_image expected(c.dst, w, h), actual(c.dst, w, h, 3, 1);
            expected.fill(0x5a);
            actual.fill(0x5a);
            kernel_test::run_guarded(c.overridden, expected, src);
            kernel_test::run_guarded(c.avx2, actual, src);
            EXPECT_EQ(actual.pixels(), expected.pixels());
            ++compared;
        }
    }
    EXPECT_GE(compared, 14);
}

INSTANTIATE_TEST_SUITE_P(Cases, Avx2Yuv, ::testing::ValuesIn(k_avx2_yuv_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every chroma pair and the luma extremes, where the 16-bit sums come
// closest to their limits.
TEST(Avx2YuvExtremes, EveryChromaPairAtBothLumaEndsEqualsTheOverriddenKernel)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const int w = 256, h = 256;
    for (const std::uint8_t luma : {std::uint8_t{0}, std::uint8_t{255}}) {
        guarded_image planar(YU8p, w, h), packed(YUY2, 2 * w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                planar.line(0, y)[x] = luma;
                planar.line(1, y)[x] = static_cast<std::uint8_t>(x);
                planar.line(2, y)[x] = static_cast<std::uint8_t>(y);
                std::uint8_t* pair = packed.line(0, y) + 4 * x;
                pair[0] = luma;
                pair[1] = static_cast<std::uint8_t>(x);
                pair[2] = static_cast<std::uint8_t>(255 - luma);
                pair[3] = static_cast<std::uint8_t>(y);
            }
        for (const auto& c : k_avx2_yuv_cases) {
            if (c.src == UYVY)
                continue;
            const guarded_image& src = c.src == YU8p ? planar : packed;
            const int width = src.desc().width;
            guarded_image expected(c.dst, width, h), actual(c.dst, width, h);
            kernel_test::run_guarded(c.overridden, expected, src);
            kernel_test::run_guarded(c.avx2, actual, src);
            EXPECT_EQ(actual.pixels(), expected.pixels()) << c.name << ", luma " << int(luma);
        }
    }
}

// --- Every accepted size ----------------------------------------------------------

// The kernel a conversion request gets from `sets`, walked as the pipeline
// walks them: entries in order, the first whose conditions hold.
img_filter::conversion_kernel avx2_first_entry(const std::vector<img_filter::filter_function_set>& sets,
                                               img::fourcc_t dst, img::fourcc_t src, int w, int h)
{
    for (const auto& set : sets)
        for (std::uint64_t i = 0; i < set.conversion_kernel_count; ++i) {
            const auto list = set.conversion_kernels[i]();
            for (std::uint64_t e = 0; e < list.count; ++e) {
                const auto& d = list.entries[e];
                if (d.dst_fourcc == dst && d.src_fourcc == src && w >= d.min_width && h >= d.min_height
                    && w % d.width_multiple == 0 && h % d.height_multiple == 0 && d.kernel)
                    return d.kernel;
            }
        }
    return nullptr;
}

// Whatever size the AVX2 set accepts, its kernel stays inside the images and
// gives the bytes the SSE4.1 and portable sets gave for that request.
TEST(Avx2Sweep, EveryAcceptedSizeUpTo72x6EqualsWhatTheOtherSetsGive)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const std::vector<img_filter::filter_function_set> avx2{img_filter::avx2_function_set()};
    const std::vector<img_filter::filter_function_set> before{img_filter::sse41_function_set(), img_filter::c_function_set()};
    const std::pair<img::fourcc_t, img::fourcc_t> conversions[] = {
        {BGR4, YU8p}, {BGR3, YU8p}, {BGR4, YUY2}, {BGR3, YUY2}, {BGR4, UYVY}, {BGR3, UYVY}};
    const transform_params params = avx2_colourful_params();
    int runs = 0;
    for (int h = 1; h <= 6; ++h)
        for (int w = 1; w <= 72; ++w) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            for (const auto& [dst_fourcc, src_fourcc] : conversions) {
                const img_filter::conversion_kernel kernel = avx2_first_entry(avx2, dst_fourcc, src_fourcc, w, h);
                if (!kernel)
                    continue;
                const img_filter::conversion_kernel old = avx2_first_entry(before, dst_fourcc, src_fourcc, w, h);
                ASSERT_NE(old, nullptr);
                guarded_image src(src_fourcc, w, h, w % 3, h % 4);
                src.fill_random(static_cast<std::uint32_t>(w * 7 + h));
                guarded_image expected(dst_fourcc, w, h), actual(dst_fourcc, w, h, 1, 3);
                kernel_test::run_guarded(old, expected, src);
                kernel_test::run_guarded(kernel, actual, src);
                ASSERT_EQ(actual.pixels(), expected.pixels());
                ++runs;
            }
            for (const img::fourcc_t dst_fourcc : {BGR3, BGR4, YU8p, YV12}) {
                const img::img_type dt = avx2_type_of(dst_fourcc, w, h), st = avx2_type_of(BA81, w, h);
                const img_filter::transform_kernel kernel = img_filter::avx2_find_demosaic_matrix_kernel(dt, st);
                if (!kernel)
                    continue;
                const img_filter::transform_kernel old = img_filter::sse41_find_demosaic_matrix_kernel(dt, st);
                ASSERT_NE(old, nullptr);
                guarded_image src(BA81, w, h, w % 3, h % 4);
                src.fill_random(static_cast<std::uint32_t>(w * 11 + h));
                guarded_image expected(dst_fourcc, w, h), actual(dst_fourcc, w, h, 1, 3);
                kernel_test::run_guarded(old, expected, src, params);
                kernel_test::run_guarded(kernel, actual, src, params);
                ASSERT_EQ(actual.pixels(), expected.pixels());
                ++runs;
            }
        }
    EXPECT_GT(runs, 1000);
}

} // namespace

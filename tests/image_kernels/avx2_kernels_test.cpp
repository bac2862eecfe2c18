// The AVX2 level: each of its kernels must give, byte for byte, what the
// kernel it overrides gives for the same images (the SSE4.1 demosaic,
// "YU8p" to BGR, re-mosaic and white balance, the portable 4:2:2 to BGR),
// at every size its lookup or entry accepts, on whole images and on stripes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/kernels/bayer_remosaic.h"
#include "image_pipeline/kernels/colour_adjust.h"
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
    // Both bits are asked for because the set names both as required features. Either one missing
    // means the kernels must not be called, as an unsupported instruction would end the whole test
    // program.
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and the test would go on to run the kernels. The do/while makes
// it one statement. It has to come before the first kernel call of a test body.
#define BRUMO_SKIP_WITHOUT_AVX2()                                                                                           \
    do {                                                                                                              \
        if (!avx2_cpu_runs_avx2())                                                                                         \
            GTEST_SKIP() << "this processor (or its OS) has no AVX2: the AVX2 kernels cannot run here";              \
    } while (false)

// Describes an image by format and size alone, the form in which the lookups take a request. The
// buffer size comes from calc_buffer_size with no extra pitch, so it does not describe the padded
// images that some tests run on.
img::img_type avx2_type_of(img::fourcc_t f, int w, int h)
{
    return {f, w, h, img::calc_buffer_size(f, w, h)};
}

// A moderate setting with each colour step active at once. Gain 1 keeps its default. The matrix
// coefficients, taken three at a time, sum to 1 (1.2 - 0.1 - 0.1, for example). The other
// parameter sets start from this one and change a few fields.
transform_params avx2_colourful_params()
{
    transform_params p;
    p.white_balance_gains[0] = 1.3f;
    p.white_balance_gains[2] = 0.8f;
    p.white_balance_gains[3] = 1.1f;
    p.color_matrix_enable = 1;
    const float m[9] = {1.2f, -0.1f, -0.1f, -0.2f, 1.3f, -0.1f, 0.05f, -0.3f, 1.25f};
    // Copies all nine floats, 36 bytes, so color_matrix must have room for at least that many.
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
    // The matrix and the hue stay as in the colourful set. One gain is raised to 3.9 and another
    // cut to 0.1, so that clamping is exercised at the top and at the bottom.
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
    // 1e30 still fits a float, and so does 255 times it, so the values stay finite but lie far
    // outside the 32-bit integer range. The two signs send one channel past each end, where a
    // kernel that clamps after the conversion would differ from one that clamps before it.
    transform_params p = avx2_colourful_params();
    p.white_balance_gains[0] = 1e30f;
    p.white_balance_gains[2] = -1e30f;
    return p;
}

// A NaN survives multiplication even by zero, so it reaches each sum that uses this coefficient.
// The SSE and AVX min and max instructions return their second operand when either one is NaN, so
// two kernels that clamp with a different operand order would give different bytes here.
transform_params avx2_not_a_number_params()
{
    transform_params p = avx2_colourful_params();
    p.color_matrix[4] = std::numeric_limits<float>::quiet_NaN();
    return p;
}

// The pipeline's stripe of lines [first, first + lines) of an image.
img::img_descriptor avx2_stripe_of(const img::img_descriptor& whole, int first, int lines, bool last)
{
    // The copy shares the pixels of the whole image; nothing is allocated, and the stripe is valid
    // as long as that image is. Height, buffer size, plane starts and the two edge flags are
    // adjusted, while pitch and width stay.
    img::img_descriptor d = whole;
    d.height = lines;
    d.buffer_size = img::calc_buffer_size(whole.fourcc, whole.width, lines);
    const img::fcc_info info = img::get_fcc_info(whole.fourcc);
    for (int p = 0; p < 4; ++p) {
        if (!d.planes[p].data)
            continue;
        // A subsampled plane has fewer lines, so its start moves less: for YV12 and first = 64 the
        // luma plane moves 64 lines and each chroma plane 32. The max keeps the divisor at 1 or
        // more. The first line must be a multiple of the subsampling, or the division would drop a
        // part line.
        const int sub = info.plane_count > 1 ? std::max(1, info.planes[p].subsampling_y) : 1;
        d.planes[p].data += std::ptrdiff_t(first / sub) * d.planes[p].pitch;
    }
    // A demosaic reads neighbouring lines, so a stripe has to say whether real lines lie beyond
    // its edges. Of three stripes the first gets the flag for below, the middle one both, and the
    // last the flag for above. Without them an inner edge would be treated like the border of the
    // image.
    if (first > 0)
        d.flags |= img::img_flag_lines_above;
    if (!last)
        d.flags |= img::img_flag_lines_below;
    return d;
}

// --- The set ----------------------------------------------------------------------

TEST(Avx2Set, NeedsAvxAndAvx2AndServesOnlyWhatItOverrides)
{
    // This test compares pointers and counts and runs no kernel, so it needs no skip on a
    // processor without AVX2.
    const img_filter::filter_function_set set = img_filter::avx2_function_set();
    EXPECT_EQ(set.required_features, img_filter::cpu_feature_avx | img_filter::cpu_feature_avx2);
    // An assertion that stops the test, since the lookup is called through this pointer further
    // down.
    ASSERT_NE(set.demosaic_matrix, nullptr);
    EXPECT_EQ(set.demosaic_edge, nullptr);
    EXPECT_EQ(set.q518_pixelfix, nullptr);
    EXPECT_EQ(set.unpack_lookup_count, 0u);
    EXPECT_EQ(set.pwl_lookup_count, 0u);

    // A null kernel in a row means that the lookup must refuse the request, so that a later set
    // can serve it. The widths 18 and 20 stand on either side of the narrowest accepted line.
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

    // Pairs are gathered as (destination, source) in list order. The comparison below is on whole
    // vectors, so an added, missing, repeated or reordered entry fails it.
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
        {BGR4, YU8p}, {BGR3, YU8p}, {BGR4, YUY2}, {BGR3, YUY2}, {BGR4, UYVY}, {BGR3, UYVY},
        {BA81, BGR3}, {GBRG, BGR3}, {GRBG, BGR3}, {RGGB, BGR3}, {BA81, BGR4}, {GBRG, BGR4}, {GRBG, BGR4}, {RGGB, BGR4}};
    EXPECT_EQ(pairs, expected);

    ASSERT_NE(set.whitebalance, nullptr);
    // Again null means refused: 32 pixels are accepted and 31 are not, while the odd width 641 is
    // accepted because the balance has no rule about even widths.
    const struct {
        const char* name;
        img::fourcc_t fourcc;
        int width;
        img_filter::inplace_kernel kernel;
    } balances[] = {
        {"rggb_32", RGGB, 32, img_filter::avx2_whitebalance_bayer8},
        {"ba81_641", BA81, 641, img_filter::avx2_whitebalance_bayer8},
        {"narrower_than_a_block", GRBG, 31, nullptr},
        {"sixteen_bit_left_to_sse41", BA16, 640, nullptr},
        {"not_bayer", YU8p, 640, nullptr},
    };
    for (const auto& c : balances)
        EXPECT_EQ(set.whitebalance(avx2_type_of(c.fourcc, c.width, 4)), c.kernel) << c.name;
}

// --- Matrix demosaic ------------------------------------------------------------

struct avx2_demosaic_case {
    const char* name;
    img::fourcc_t src;
    img::fourcc_t dst;
    int width;
    int height;
    // The extra pitch and the start offset shape the source and the AVX2 output. The reference
    // output keeps the default layout, so equal pixels also show that the result does not depend
    // on where the lines begin.
    int extra_pitch;
    int start_offset;
};

// Each Bayer order and each of the four destinations appears at least once. None of the widths is
// a multiple of 16, so each line ends part way through a block: 1922 is 120 times 16 plus 2.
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

// The source is filled once and read by both kernels under five parameter sets, so any difference
// comes from the kernels and not from the input.
TEST_P(Avx2Demosaic, EqualsTheSse41Kernel)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const avx2_demosaic_case& c = GetParam();
    const img::img_type dt = avx2_type_of(c.dst, c.width, c.height), st = avx2_type_of(c.src, c.width, c.height);
    const img_filter::transform_kernel avx2 = img_filter::avx2_find_demosaic_matrix_kernel(dt, st);
    const img_filter::transform_kernel sse41 = img_filter::sse41_find_demosaic_matrix_kernel(dt, st);
    // The kernels are called through these pointers, so a row that either lookup refuses has to
    // stop the test here.
    ASSERT_NE(avx2, nullptr);
    ASSERT_NE(sse41, nullptr);
    guarded_image src(c.src, c.width, c.height, c.extra_pitch, c.start_offset);
    src.fill_random(17);
    int seen = 0;
    for (const transform_params& params : {transform_params{}, avx2_colourful_params(), avx2_saturating_params(),
                                           avx2_huge_params(), avx2_not_a_number_params()}) {
        guarded_image expected(c.dst, c.width, c.height), actual(c.dst, c.width, c.height, c.extra_pitch, c.start_offset);
        // Both outputs start from the same byte. Bytes that neither kernel writes then compare
        // equal, while a byte that one of them skips shows up as a difference.
        expected.fill(0xEE);
        actual.fill(0xEE);
        kernel_test::run_guarded(sse41, expected, src, params);
        kernel_test::run_guarded(avx2, actual, src, params);
        // The number in the message is the position in the list above: 0 default, 1 colourful, 2
        // saturating, 3 huge, 4 not a number.
        EXPECT_EQ(actual.pixels(), expected.pixels()) << "parameter set " << seen;
        ++seen;
    }
}

// The case name becomes part of the test name. GoogleTest accepts letters, digits and underscores
// there and wants the names unique, which new rows have to respect.
INSTANTIATE_TEST_SUITE_P(Cases, Avx2Demosaic, ::testing::ValuesIn(k_avx2_demosaic_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Avx2DemosaicStripes, StripesOf64And64And72LinesEqualTheSse41WholeImage)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const int w = 48, h = 200;
    // The stripes must add up to the height, 64 + 64 + 72 = 200, and start on even lines so that
    // the Bayer order and the halved chroma lines of YV12 stay in step.
    const int stripes[] = {64, 64, 72};
    for (const img::fourcc_t dst_fourcc : {BGR3, BGR4, YU8p, YV12}) {
        // Reads the four bytes of the format code as characters, to name the format in a failure
        // message.
        SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&dst_fourcc), 4));
        guarded_image src(GRBG, w, h);
        src.fill_random(23);
        const transform_params params = avx2_colourful_params();
        const img::img_type dt = avx2_type_of(dst_fourcc, w, h), st = avx2_type_of(GRBG, w, h);
        guarded_image whole(dst_fourcc, w, h), striped(dst_fourcc, w, h);
        whole.fill(0x3c);
        striped.fill(0x3c);
        img_filter::sse41_find_demosaic_matrix_kernel(dt, st)(whole.desc(), src.desc(), params);
        // One lookup for the whole image serves all three stripes; the stripe height plays no part
        // in the choice.
        const img_filter::transform_kernel avx2 = img_filter::avx2_find_demosaic_matrix_kernel(dt, st);
        ASSERT_NE(avx2, nullptr);
        int first = 0;
        for (std::size_t i = 0; i < std::size(stripes); ++i) {
            const bool last = i + 1 == std::size(stripes);
            // Source and destination are cut at the same line, so each stripe writes the lines
            // that belong to what it reads. The source stripe can still reach lines beyond its
            // edges, because its pointers lie inside the whole image.
            avx2(avx2_stripe_of(striped.desc(), first, stripes[i], last), avx2_stripe_of(src.desc(), first, stripes[i], last), params);
            first += stripes[i];
        }
        EXPECT_EQ(striped.pixels(), whole.pixels());
        // The kernel was called directly, without run_guarded, so the guards are checked here.
        EXPECT_TRUE(striped.guards_intact());
    }
}

// --- YUV to BGR -----------------------------------------------------------------

using avx2_conversion = img_filter::conversion_kernel;

// Shared by the YUV and the re-mosaic tables. Both kernels are named directly and not looked up,
// so whoever runs a case must itself keep to the widths that the set's entries accept.
struct avx2_conversion_case {
    const char* name;
    img::fourcc_t src;
    img::fourcc_t dst;
    avx2_conversion avx2;
    avx2_conversion overridden; // what the same request got before the AVX2 level
};

// The references differ in kind: the planar rows are held against the SSE4.1 kernels, the 4:2:2
// rows against the portable templates, which served those requests before.
const avx2_conversion_case k_avx2_yuv_cases[] = {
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

// Runs the case's kernel and the one it overrides over every width of the
// table, one and three lines high (both line parities), and compares.
void expect_overridden_bytes_at_every_width(const avx2_conversion_case& c)
{
    int compared = 0;
    for (const int w : k_avx2_yuv_widths) {
        // No lookup stands between this loop and the kernels, so the width rule is applied by
        // hand. Planar sources keep the odd widths 33, 47 and 1923.
        if (c.src != YU8p && w % 2 != 0)
            continue; // the 4:2:2 and re-mosaic entries ask for even widths
        for (const int h : {1, 3}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            // Pitch and offset follow from the width, so that the alignment changes from one size
            // to the next: width 32 gives 4 and 2, width 33 gives 5 and 3.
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
    // Seven of the ten widths are even, and with two heights that makes 14 comparisons, the least
    // any case may reach. Planar sources reach 20. The check catches a loop that skips too much
    // and so passes without testing.
    EXPECT_GE(compared, 14);
}

class Avx2Yuv : public ::testing::TestWithParam<avx2_conversion_case> {};

TEST_P(Avx2Yuv, EqualsTheOverriddenKernelAtEveryAcceptedWidth)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    expect_overridden_bytes_at_every_width(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, Avx2Yuv, ::testing::ValuesIn(k_avx2_yuv_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Re-mosaic ---------------------------------------------------------------------

using img_filter::bayer_order;

// The destination format and the bayer_order argument must name the same order, BA81 going with
// bggr. The second template argument is the size of a source pixel in bytes: 3 for BGR3, 4 for
// BGR4.
const avx2_conversion_case k_avx2_remosaic_cases[] = {
    {"bgr3_ba81", BGR3, BA81, img_filter::avx2_bgr_to_bayer8<bayer_order::bggr, 3>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::bggr, 3>},
    {"bgr3_gbrg", BGR3, GBRG, img_filter::avx2_bgr_to_bayer8<bayer_order::gbrg, 3>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::gbrg, 3>},
    {"bgr3_grbg", BGR3, GRBG, img_filter::avx2_bgr_to_bayer8<bayer_order::grbg, 3>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::grbg, 3>},
    {"bgr3_rggb", BGR3, RGGB, img_filter::avx2_bgr_to_bayer8<bayer_order::rggb, 3>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::rggb, 3>},
    {"bgr4_ba81", BGR4, BA81, img_filter::avx2_bgr_to_bayer8<bayer_order::bggr, 4>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::bggr, 4>},
    {"bgr4_gbrg", BGR4, GBRG, img_filter::avx2_bgr_to_bayer8<bayer_order::gbrg, 4>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::gbrg, 4>},
    {"bgr4_grbg", BGR4, GRBG, img_filter::avx2_bgr_to_bayer8<bayer_order::grbg, 4>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::grbg, 4>},
    {"bgr4_rggb", BGR4, RGGB, img_filter::avx2_bgr_to_bayer8<bayer_order::rggb, 4>,
     img_filter::sse41_bgr_to_bayer8<bayer_order::rggb, 4>},
};

class Avx2Remosaic : public ::testing::TestWithParam<avx2_conversion_case> {};

TEST_P(Avx2Remosaic, EqualsTheSse41KernelAtEveryAcceptedWidth)
{
    // The skip stands in the test body and not in the shared helper, where it would return from
    // the helper alone.
    BRUMO_SKIP_WITHOUT_AVX2();
    expect_overridden_bytes_at_every_width(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, Avx2Remosaic, ::testing::ValuesIn(k_avx2_remosaic_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- White balance -----------------------------------------------------------------

struct avx2_balance_case {
    const char* name;
    img::fourcc_t fourcc;
    int width;
    int height;
    // Used for the image the AVX2 kernel works on; the reference image keeps the default layout.
    int extra_pitch;
    int start_offset;
};

// Widths from one block to full lines, odd ones (a last block on an odd
// column) among them.
const avx2_balance_case k_avx2_balance_cases[] = {
    {"rggb_32x3_one_block", RGGB, 32, 3, 0, 0},     {"ba81_33x4_odd_tail", BA81, 33, 4, 3, 1},
    {"gbrg_63x2", GBRG, 63, 2, 0, 5},               {"grbg_64x5", GRBG, 64, 5, 7, 0},
    {"rggb_65x3", RGGB, 65, 3, 1, 3},               {"ba81_1922x2", BA81, 1922, 2, 0, 0},
    {"gbrg_1923x3_odd_tail", GBRG, 1923, 3, 5, 7},
};

// Gains in the kernels' 1/64 steps, between them, past 255/64 (saturating
// every sample), zero, negative and not a number.
std::vector<img_filter::inplace_params> avx2_balance_params()
{
    // In steps of 1/64, 0.015625 is exactly 1 step and 3.984375 exactly 255, while 1.3 is 83.2
    // steps and falls between two. 5.0 would be 320 steps, more than a byte can hold.
    const float gain_sets[][4] = {
        {1.3f, 0.8f, 1.1f, 0.95f},
        {3.9f, 2.0f, 0.5f, 1.0f},
        {5.0f, 0.015625f, 3.984375f, 0.0f},
        {-1.0f, std::numeric_limits<float>::quiet_NaN(), 1.7f, 64.0f},
    };
    std::vector<img_filter::inplace_params> out;
    for (const auto& gains : gain_sets) {
        img_filter::inplace_params p;
        p.white_balance_enable = 1;
        // gains is a reference to an array of four floats, so sizeof gives 16 bytes and not the
        // size of a pointer.
        std::memcpy(p.white_balance_gains, gains, sizeof gains);
        out.push_back(p);
    }
    return out;
}

class Avx2WhiteBalance : public ::testing::TestWithParam<avx2_balance_case> {};

TEST_P(Avx2WhiteBalance, EqualsTheSse41KernelInPlace)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    const avx2_balance_case& c = GetParam();
    int seen = 0;
    for (const img_filter::inplace_params& params : avx2_balance_params()) {
        SCOPED_TRACE("gain set " + std::to_string(seen++));
        // The kernels overwrite their input, so each gain set needs two fresh images. Equal seeds
        // give both the same pixels, although their layouts differ.
        guarded_image expected(c.fourcc, c.width, c.height), actual(c.fourcc, c.width, c.height, c.extra_pitch, c.start_offset);
        expected.fill_random(29);
        actual.fill_random(29);
        const std::vector<std::uint8_t> before = actual.pixels();
        img_filter::sse41_whitebalance_bayer8(expected.desc(), params);
        img_filter::avx2_whitebalance_bayer8(actual.desc(), params);
        // Without this check two kernels that both returned at once would pass the comparison
        // below.
        EXPECT_NE(expected.pixels(), before) << "the gains must change the image";
        EXPECT_EQ(actual.pixels(), expected.pixels());
        EXPECT_TRUE(actual.guards_intact());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Avx2WhiteBalance, ::testing::ValuesIn(k_avx2_balance_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every chroma pair and the luma extremes, where the 16-bit sums come
// closest to their limits.
TEST(Avx2YuvExtremes, EveryChromaPairAtBothLumaEndsEqualsTheOverriddenKernel)
{
    BRUMO_SKIP_WITHOUT_AVX2();
    // The column is U and the line is V, so one 256 by 256 image holds all 65536 pairs.
    const int w = 256, h = 256;
    for (const std::uint8_t luma : {std::uint8_t{0}, std::uint8_t{255}}) {
        // In YUY2 two pixels share one U and one V, so the packed image is twice as wide to carry
        // the same 256 values of U on a line.
        guarded_image planar(YU8p, w, h), packed(YUY2, 2 * w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                planar.line(0, y)[x] = luma;
                planar.line(1, y)[x] = static_cast<std::uint8_t>(x);
                planar.line(2, y)[x] = static_cast<std::uint8_t>(y);
                std::uint8_t* pair = packed.line(0, y) + 4 * x;
                pair[0] = luma;
                pair[1] = static_cast<std::uint8_t>(x);
                // The second pixel of each pair takes the opposite luma, so both extremes meet the
                // same chroma within one pair.
                pair[2] = static_cast<std::uint8_t>(255 - luma);
                pair[3] = static_cast<std::uint8_t>(y);
            }
        for (const auto& c : k_avx2_yuv_cases) {
            // The packed image is laid out as Y U Y V, which the UYVY kernels would read in the
            // wrong order.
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
    // The order of the sets decides: a later set is asked when no entry of an earlier one fits. An
    // entry without a kernel is passed over, and null means that no set serves the request.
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
    // SSE4.1 comes first, so it is the reference wherever it has a fitting entry and the portable
    // set fills the rest, as for YUY2 to BGR4.
    const std::vector<img_filter::filter_function_set> before{img_filter::sse41_function_set(), img_filter::c_function_set()};
    const std::pair<img::fourcc_t, img::fourcc_t> conversions[] = {
        {BGR4, YU8p}, {BGR3, YU8p}, {BGR4, YUY2}, {BGR3, YUY2}, {BGR4, UYVY}, {BGR3, UYVY},
        {BA81, BGR3}, {GBRG, BGR3}, {GRBG, BGR3}, {RGGB, BGR3}, {BA81, BGR4}, {GBRG, BGR4}, {GRBG, BGR4}, {RGGB, BGR4}};
    img_filter::inplace_params balance;
    balance.white_balance_enable = 1;
    const float gains[4] = {1.3f, 0.7f, 2.2f, 1.05f};
    std::memcpy(balance.white_balance_gains, gains, sizeof gains);
    const transform_params params = avx2_colourful_params();
    int runs = 0;
    for (int h = 1; h <= 6; ++h)
        for (int w = 1; w <= 72; ++w) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            for (const auto& [dst_fourcc, src_fourcc] : conversions) {
                const img_filter::conversion_kernel kernel = avx2_first_entry(avx2, dst_fourcc, src_fourcc, w, h);
                // A refusal is no failure here. What is tested is that an accepted size gives the
                // right bytes.
                if (!kernel)
                    continue;
                const img_filter::conversion_kernel old = avx2_first_entry(before, dst_fourcc, src_fourcc, w, h);
                // The set may speed up a request but not add one: whatever it accepts must have
                // been served before.
                ASSERT_NE(old, nullptr);
                guarded_image src(src_fourcc, w, h, w % 3, h % 4);
                src.fill_random(static_cast<std::uint32_t>(w * 7 + h));
                guarded_image expected(dst_fourcc, w, h), actual(dst_fourcc, w, h, 1, 3);
                kernel_test::run_guarded(old, expected, src);
                kernel_test::run_guarded(kernel, actual, src);
                // Stops at the first wrong size, which the trace names, and so avoids a long list
                // of failures from one cause.
                ASSERT_EQ(actual.pixels(), expected.pixels());
                ++runs;
            }
            // One Bayer order is enough for the sweep over sizes; the fixed demosaic cases cover
            // the other three.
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
            for (const img::fourcc_t fourcc : {BA81, GBRG, GRBG, RGGB}) {
                const img::img_type type = avx2_type_of(fourcc, w, h);
                const img_filter::inplace_kernel kernel = avx2.front().whitebalance(type);
                if (!kernel)
                    continue;
                // The front of the older sets is the SSE4.1 one. Each kernel works in place, so
                // both images below are filled from the same seed before the calls.
                const img_filter::inplace_kernel old = before.front().whitebalance(type);
                ASSERT_NE(old, nullptr);
                guarded_image expected(fourcc, w, h), actual(fourcc, w, h, 1, 3);
                expected.fill_random(static_cast<std::uint32_t>(w * 13 + h));
                actual.fill_random(static_cast<std::uint32_t>(w * 13 + h));
                old(expected.desc(), balance);
                kernel(actual.desc(), balance);
                ASSERT_EQ(actual.pixels(), expected.pixels());
                ASSERT_TRUE(actual.guards_intact());
                ++runs;
            }
        }
    // Guards against a sweep that passes because nearly every request was refused.
    EXPECT_GT(runs, 1000);
}

} // namespace

/*
 * Pins the basic image layer with small, hand-checkable numbers: plane layout per pixel format,
 * format names and codes, colour mathematics, and copying or cutting out pixel regions. The
 * descriptor built by make_img_descriptor links most of it, since the copy and sub-image tests
 * work on its plane pointers and pitches. The colour tests build a combined 3 by 3 transform by
 * hand and let expect_taps compare it with the demosaicing kernels from make_step_color_matrix.
 * Tests share constant tables but no changing state, so they can run in any order.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_pipeline/img/colour_params.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/fcc_names.h"
#include "image_pipeline/img/image_copy.h"
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/img/packed_bayer_info.h"

namespace {

using namespace img::fcc;

// --- Descriptor and FourCC table ----------------------------------------------

struct layout_case {
    const char* name;
    img::fourcc_t fourcc;
    int width;
    int height;
    std::array<std::ptrdiff_t, 4> offsets; // -1: null plane
    std::array<int, 4> pitches;
    // The expected result of calc_buffer_size. The descriptor's own field holds whatever size the
    // caller passed in.
    int buffer_size;
};

// Pitches round down to whole bytes: 641 pixels of 12 bits are 961.5 bytes and give 961. For I420
// at 640 by 480 the luma takes 307200 bytes and each chroma plane 320 * 240 = 76800, so the third
// plane starts at 384000 and the total is 460800. NV12 reaches the same total with one interleaved
// chroma plane. An unknown format counts as -1 bit per pixel, hence a pitch of 64 * -1 / 8 = -8
// and a size of -16.
const layout_case k_layouts[] = {
    {"y800", Y800, 640, 480, {0, -1, -1, -1}, {640, 0, 0, 0}, 307200},
    {"bgr4", BGR4, 640, 480, {0, -1, -1, -1}, {2560, 0, 0, 0}, 1228800},
    {"y10p_mipi", Y10P, 640, 2, {0, -1, -1, -1}, {800, 0, 0, 0}, 1600},
    {"y12p_packed_odd_width", Y12P, 641, 1, {0, -1, -1, -1}, {961, 0, 0, 0}, 961},
    {"i420", I420, 640, 480, {0, 307200, 384000, -1}, {640, 320, 320, 0}, 460800},
    {"yv12", YV12, 640, 480, {0, 307200, 384000, -1}, {640, 320, 320, 0}, 460800},
    {"nv12", NV12, 640, 480, {0, 307200, -1, -1}, {640, 640, 0, 0}, 460800},
    {"yu8p", YU8p, 100, 10, {0, 1000, 2000, -1}, {100, 100, 100, 0}, 3000},
    {"yu8p_vga", YU8p, 640, 480, {0, 307200, 614400, -1}, {640, 640, 640, 0}, 921600},
    {"yugp", YUGp, 10, 4, {0, 80, 160, -1}, {20, 20, 20, 0}, 240},
    {"adp1_four_planes", ADp1, 8, 2, {0, 16, 32, 48}, {8, 8, 8, 8}, 64},
    {"mjpg_no_geometry", MJPG, 640, 480, {0, -1, -1, -1}, {0, 0, 0, 0}, 0},
    {"unknown_negative_pitch", img::make_fcc("ABCD"), 64, 2, {0, -1, -1, -1}, {-8, 0, 0, 0}, -16},
};

class DescriptorLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(DescriptorLayout, PlanesPitchesAndBufferSize)
{
    const auto& c = GetParam();
    // One byte is enough because the test compares plane addresses and reads no pixels.
    std::uint8_t base[1];
    const auto desc = img::make_img_descriptor({c.fourcc, c.width, c.height, 1234}, base);
    EXPECT_EQ(desc.buffer_size, 1234); // copied unchecked
    EXPECT_EQ(desc.flags, 0u);
    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        if (c.offsets[p] < 0) {
            // A plane the format does not use must be null, which is how it differs from a plane
            // at offset 0.
            EXPECT_EQ(desc.planes[p].data, nullptr);
        } else {
            EXPECT_EQ(desc.planes[p].data - base, c.offsets[p]);
        }
        EXPECT_EQ(desc.planes[p].pitch, c.pitches[p]);
    }
    EXPECT_EQ(img::calc_buffer_size(c.fourcc, c.width, c.height), c.buffer_size);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLayout, ::testing::ValuesIn(k_layouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FccInfo, FlagsGroupsAndPlanes)
{
    const auto yv12 = img::get_fcc_info(YV12);
    EXPECT_TRUE(yv12.is_yuv);
    EXPECT_EQ(yv12.group_width, 2);
    EXPECT_EQ(yv12.group_height, 2);
    EXPECT_EQ(yv12.plane_count, 3);
    EXPECT_EQ(yv12.planes[2].fourcc, RAW1);
    EXPECT_EQ(yv12.planes[2].subsampling_x, 2);

    const auto y10p = img::get_fcc_info(Y10p);
    EXPECT_TRUE(y10p.is_mono);
    EXPECT_EQ(y10p.bits_per_pixel, 10);
    EXPECT_EQ(y10p.group_width, 4);
    EXPECT_EQ(y10p.planes[0].fourcc, 0u); // single-plane formats leave the table empty
    EXPECT_EQ(y10p.planes[0].subsampling_x, 1);

    EXPECT_TRUE(img::get_fcc_info(YUfp).is_float);
    EXPECT_TRUE(img::get_fcc_info(HSV4).is_hsv);
    EXPECT_TRUE(img::get_fcc_info(P2Cp).is_polarization);
    EXPECT_TRUE(img::get_fcc_info(PWL1).is_pwl);
    EXPECT_EQ(img::get_fcc_info(ADC2).bits_per_pixel, 128);
    // Zero bits means a known format without a fixed pixel size, while the unknown code below
    // reports -1. The layout table shows the effect: MJPG gets pitch 0 and size 0, the unknown
    // format negative values.
    EXPECT_EQ(img::get_fcc_info(MJPG).bits_per_pixel, 0);

    const auto unknown = img::get_fcc_info(0);
    EXPECT_EQ(unknown.bits_per_pixel, -1);
    EXPECT_EQ(unknown.plane_count, 1);
    EXPECT_FALSE(unknown.is_mono);
}

// --- Names and PFNC -----------------------------------------------------------

TEST(FormatNames, DescriptorTexts)
{
    // One descriptor is reused throughout, so each check depends on the fields set before it. The
    // size stays out of the text until format_descriptor_with_size is called.
    img::img_descriptor d;
    d.fourcc = Y800;
    d.width = 640;
    d.height = 480;
    EXPECT_EQ(img::format_descriptor(d), "[Mono8] (640/480)");
    d.fourcc = BGR4;
    d.buffer_size = 1228800;
    EXPECT_EQ(img::format_descriptor_with_size(d), "[BGRA32] (640/480) [1228800]");
    // A negative size is printed as it stands, neither clamped nor hidden.
    d.buffer_size = -5;
    EXPECT_EQ(img::format_descriptor_with_size(d), "[BGRA32] (640/480) [-5]");
    d.fourcc = 0;
    EXPECT_EQ(img::format_descriptor(d), "[NULL] (640/480)");
    // A code without a name falls back to its four characters in the descriptor text, whereas
    // fcc_to_name returns an empty string for the same code, as the last check of this test shows.
    // Code 0 has no characters to print and becomes NULL.
    d.fourcc = img::make_fcc("ABCD");
    d.width = d.height = 8;
    EXPECT_EQ(img::format_descriptor(d), "[ABCD] (8/8)");
    EXPECT_EQ(img::fcc_to_name(YV12), "YV12");
    EXPECT_EQ(img::fcc_to_name(Y412), "YCbCr411_8");
    EXPECT_EQ(img::fcc_to_name(Y16), "Mono16");
    EXPECT_EQ(img::fcc_to_name(ADI1), "Polarization ADI Mono8");
    EXPECT_EQ(img::fcc_to_name(PWL1), "PWL RGGB 12-bit mipi-packed");
    EXPECT_TRUE(img::fcc_to_name(img::make_fcc("ABCD")).empty());
}

// A fourcc of 0 in a row means that the PFNC code has no counterpart.
struct pfnc_case {
    std::uint32_t pfnc;
    img::fourcc_t fourcc;
};

TEST(FormatNames, PfncToFourccBothWays)
{
    // Several codes may lead to one format: 0x02100032, 0x0210003B and 0x80100005 all give YUY2.
    const pfnc_case cases[] = {
        {0x01080001, Y800}, {0x01100007, Y16}, {0x010A0046, Y10p}, {0x010C0006, Y12P}, {0x01080009, RGGB},
        {0x0108000B, BA81}, {0x0110000C, BA10}, {0x01100031, BG16}, {0x010A0058, RGAp}, {0x010C002D, BGCP},
        {0x010C0057, GRCp}, {0x02100032, YUY2}, {0x0210003B, YUY2}, {0x02100043, UYVY}, {0x020C005A, Y412},
        {0x02180015, BGR3}, {0x02400051, RGB6}, {0x80100005, YUY2}, {0x80100003, 0}, {0x800C0006, I420},
        {0x8110000F, P216}, {0x12345678, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(img::pfnc_to_fcc(c.pfnc), c.fourcc) << std::hex << c.pfnc;

    // The way back has to choose one of the three YUY2 codes and takes 0x0210003B. It is no full
    // inverse either: I420 and UYVY are reached from a PFNC code above, yet give 0 here.
    EXPECT_EQ(img::fcc_to_pfnc(YUY2), 0x0210003Bu);
    EXPECT_EQ(img::fcc_to_pfnc(RGGB), 0x01080009u);
    EXPECT_EQ(img::fcc_to_pfnc(P216), 0x8110000Fu);
    EXPECT_EQ(img::fcc_to_pfnc(I420), 0u);
    EXPECT_EQ(img::fcc_to_pfnc(YUGp), 0u);
    EXPECT_EQ(img::fcc_to_pfnc(UYVY), 0u);
    EXPECT_EQ(img::fcc_to_pfnc(HSV3), 0u);

    // Names have a wider reach than the conversion: 0x80100003 has a name although it converts to
    // no fourcc. A code without a name gives a null pointer, not an empty string, so callers must
    // test for it before printing.
    EXPECT_STREQ(img::pfnc_to_name(0x80100003), "QRNFormat_YGB0Packed");
    EXPECT_STREQ(img::pfnc_to_name(0x02180014), "RGB8");
    EXPECT_STREQ(img::pfnc_to_name(0x01080009), "BayerRG8");
    EXPECT_EQ(img::pfnc_to_name(0x12345678), nullptr);
}

// --- Packed Bayer info -----------------------------------------------------------

TEST(PackedBayerInfo, KindsPatternsAndMono)
{
    using img::bayer_pattern;
    using img::packing_kind;
    struct row { img::fourcc_t f; packing_kind kind; bool mono; bayer_pattern pattern; };
    // Mono formats and those of kind other also report rggb, as the BG16 row shows. The pattern
    // therefore carries information only after kind and mono have been checked.
    const row rows[] = {
        {BG10, packing_kind::word10, false, bayer_pattern::bggr},
        {Y10, packing_kind::word10, true, bayer_pattern::rggb},
        {GRAP, packing_kind::mipi_raw10, false, bayer_pattern::grbg},
        {GBAp, packing_kind::pfnc_10p, false, bayer_pattern::gbrg},
        {BA12, packing_kind::word12, false, bayer_pattern::grbg},
        {Y1DP, packing_kind::mipi_raw12, true, bayer_pattern::rggb},
        {RGCP, packing_kind::pfnc_12packed, false, bayer_pattern::rggb},
        {BGCp, packing_kind::pfnc_12p, false, bayer_pattern::bggr},
        {Y12p, packing_kind::pfnc_12p, true, bayer_pattern::rggb},
        {RGGB, packing_kind::other, false, bayer_pattern::rggb},
        {BG16, packing_kind::other, false, bayer_pattern::rggb},
    };
    for (const auto& r : rows) {
        const auto info = img::get_packed_bayer_info(r.f);
        EXPECT_EQ(info.kind, r.kind) << img::fcc_to_name(r.f);
        EXPECT_EQ(info.mono, r.mono) << img::fcc_to_name(r.f);
        EXPECT_EQ(info.pattern, r.pattern) << img::fcc_to_name(r.f);
    }
}

// --- Colour parameters -------------------------------------------------------------

TEST(ColourParams, BrightnessContrastToGainOffset)
{
    struct row { float b, c, gain, offset; };
    // Brightness is limited to -1 to 1, so 3 gives an offset of 1. The contrast part of the offset
    // is (1 - gain) / 2, which keeps mid-grey in place: gain 2 gives -0.5, and 0.5 * 2 - 0.5 is
    // 0.5 again. A contrast of 5 ends at gain 3 with offset -1.
    const row rows[] = {
        {0, 1, 2, -0.5f}, {0, -1, 0.5f, 0.25f}, {0, 5, 3, -1}, {3, 0, 1, 1}, {-3, 0, 1, -1}, {0.25f, 0, 1, 0.25f},
    };
    for (const auto& r : rows) {
        const auto go = img_filter::brightness_contrast_to_gain_offset(r.b, r.c);
        EXPECT_FLOAT_EQ(go.gain, r.gain) << r.b << " " << r.c;
        EXPECT_FLOAT_EQ(go.offset, r.offset) << r.b << " " << r.c;
    }
    // A contrast that is not a number falls back to the neutral gain instead of spreading into the
    // pixels.
    EXPECT_FLOAT_EQ(img_filter::brightness_contrast_to_gain_offset(0.1f, std::nanf("")).gain, 1.0f);
}

TEST(ColourParams, HueSaturationMixing)
{
    // The first argument acts as the saturation and the second as the hue, the reverse of the
    // order in the function's name. With 0 first, a and b vanish whatever the second value is.
    const auto grey = img_filter::hue_saturation_to_rotation(0, 0.3f);
    EXPECT_EQ(grey.a, 0);
    EXPECT_EQ(grey.b, 0);
    EXPECT_FLOAT_EQ(grey.k, 0.5f);
    // Full saturation with hue 1 is a half turn, so a is -1. The constant k rises from 0.5 to 1
    // with it, which keeps 0.5 a fixed point of a * x + k: -0.5 + 1 = 0.5.
    const auto mirror = img_filter::hue_saturation_to_rotation(1, 1);
    EXPECT_FLOAT_EQ(mirror.a, -1);
    EXPECT_NEAR(mirror.b, 0, 1e-6);
    EXPECT_NEAR(mirror.k, 1, 1e-6);
}

// Taps expected from a combined transform F (rows = output channels, columns
// = R, G, B inputs): sum over colours of F[r][c] * W[site][c][t] / 16.
void expect_taps(const img_filter::site_kernels& k, const double (&f)[3][3], double tolerance)
{
    for (int s = 0; s < 4; ++s)
        for (int r = 0; r < 3; ++r)
            for (int t = 0; t < 6; ++t) {
                // Each tap is checked for every site, output row and position. The product with
                // the double f comes first, so dividing by 16 cannot truncate even if the weights
                // are integers.
                double expected = 0;
                for (int c = 0; c < 3; ++c)
                    expected += f[r][c] * img_filter::demosaic_interp_weights[s][c][t] / 16;
                EXPECT_NEAR(k.sites[s].taps[r][t], expected, tolerance) << s << " " << r << " " << t;
            }
}

// Rows are Y, U and V, columns R, G and B. The first row sums to 1 and the second to 0; the third
// sums to 0.001 because its constants are rounded.
const double k_forward[3][3] = {{0.299, 0.587, 0.114}, {-0.173, -0.339, 0.512}, {0.512, -0.427, -0.084}};

TEST(ColourParams, NeutralRgbKernelsAreThePlainWeightsUpToTheTransformsMismatch)
{
    img_filter::site_kernels k;
    img_filter::make_step_color_matrix(k, {}, BGR3, 255);
    // Forward then inverse constants: F's diagonal 1.0008, 0.9963, 1.0010.
    double f[3][3];
    // Sends each input colour through the forward rows and then the inverse constants. For red, y
    // is 0.299 and v is 0.512, so f[0][0] = 0.299 + 1.370705 * 0.512, about 1.0008. The small
    // deviation from 1 belongs to the expected kernels.
    for (int c = 0; c < 3; ++c) {
        const double y = k_forward[0][c], u = k_forward[1][c], v = k_forward[2][c];
        f[0][c] = y + 1.370705 * v;
        f[1][c] = y - 0.698001 * v - 0.328125 * u;
        f[2][c] = y + 1.732446 * u;
    }
    EXPECT_NEAR(f[0][0], 1.0008, 1e-4);
    EXPECT_NEAR(f[1][1], 0.9963, 1e-4);
    EXPECT_NEAR(f[2][2], 1.0010, 1e-4);
    expect_taps(k, f, 1e-5);
    // RGB output has no chroma midpoint to add. The tolerance of 0.01 is on a scale of 0 to 255.
    for (const auto& site : k.sites)
        for (float o : site.offsets)
            EXPECT_NEAR(o, 0, 0.01f);
}

TEST(ColourParams, NeutralYuvKernelsAreTheForwardRows)
{
    img_filter::site_kernels k;
    img_filter::make_step_color_matrix(k, {}, YU8p, 255);
    expect_taps(k, k_forward, 1e-6);
    // Chroma is signed around zero in the forward rows, so U and V are shifted by half the range:
    // 255 / 2 = 127.5, and 65535 / 2 = 32767.5 for the 16-bit format.
    for (const auto& site : k.sites) {
        EXPECT_FLOAT_EQ(site.offsets[0], 0);
        EXPECT_FLOAT_EQ(site.offsets[1], 127.5f);
        EXPECT_FLOAT_EQ(site.offsets[2], 127.5f);
    }
    // 16-bit range.
    img_filter::make_step_color_matrix(k, {}, YUGp, 65535);
    EXPECT_FLOAT_EQ(k.sites[0].offsets[1], 32767.5f);
}

TEST(ColourParams, WhiteBalanceGainsScaleInputsOrMatrixRows)
{
    img_filter::transform::transform_params p;
    const float gains[4] = {2, 9, 1, 3}; // red 2, second green 3, blue 1; the first green is unused
    std::memcpy(p.white_balance_gains, gains, sizeof gains);
    img_filter::site_kernels k;
    img_filter::make_step_color_matrix(k, p, YU8p, 255);
    // The gains in the order of the matrix columns, R, G, B. Green takes entry 3 of the array; the
    // 9 in entry 1 would show up in the taps at once if it were used.
    const double g[3] = {2, 3, 1};
    double f[3][3];
    // Without a colour matrix each gain scales one input colour, that is, one column of the
    // forward matrix.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            f[r][c] = k_forward[r][c] * g[c];
    expect_taps(k, f, 1e-5);

    // With a matrix, the gains scale its output rows: F = forward * diag(g) * M.
    const float m[9] = {0, 1, 0, 1, 0, 0, 0, 0.5f, 0.5f};
    p.color_matrix_enable = 1;
    std::memcpy(p.color_matrix, m, sizeof m);
    img_filter::make_step_color_matrix(k, p, YU8p, 255);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // For f[0][0] only j = 1 contributes, since m[3] is the one entry of column 0 that is
            // not zero: 0.587 * 3 * 1 = 1.761.
            f[r][c] = 0;
            for (int j = 0; j < 3; ++j)
                f[r][c] += k_forward[r][j] * g[j] * m[j * 3 + c];
        }
    expect_taps(k, f, 1e-5);
}

TEST(ColourParams, Mat3MultiplyIsTheRowMajorProduct)
{
    const float a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // As the right factor this swaps the first two columns and doubles the third, so the row 1, 2,
    // 3 becomes 2, 1, 6. The reverse product would mix rows instead.
    const float b[9] = {0, 1, 0, 1, 0, 0, 0, 0, 2};
    float out[9];
    // Bytes of 0x7f make each float about 3.4e38, so a product added onto leftover contents could
    // not pass.
    std::memset(out, 0x7f, sizeof out); // cleared first
    img_filter::mat3_multiply(out, a, b);
    const float expected[9] = {2, 1, 6, 5, 4, 12, 8, 7, 18};
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
}

TEST(ColourParams, SaturationZeroMakesChromaNeutralInKernels)
{
    img_filter::transform::transform_params p;
    p.saturation = 0;
    // A hue that is not zero shows that it has no influence once the saturation is zero.
    p.hue = 0.4f;
    img_filter::site_kernels k;
    img_filter::make_step_color_matrix(k, p, YU8p, 255);
    for (const auto& site : k.sites)
        for (int r = 1; r < 3; ++r) {
            for (float tap : site.taps[r])
                EXPECT_EQ(tap, 0);
            EXPECT_FLOAT_EQ(site.offsets[r], 127.5f);
        }
}

// --- Copies and regions -----------------------------------------------------------

TEST(ImageCopy, CopyLinesForwardAndFlipped)
{
    const std::uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::uint8_t dst[12] = {};
    // The arguments are destination and pitch, source and pitch, lines, and bytes per line. A
    // negative line count flips the image: -3 copies three lines and puts the last source line
    // first.
    img::copy_lines(dst, 4, src, 4, -3, 4);
    const std::uint8_t flipped[12] = {9, 10, 11, 12, 5, 6, 7, 8, 1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(dst, flipped, 12));

    std::uint8_t padded[3 * 6];
    std::memset(padded, 0xEE, sizeof padded);
    // The destination pitch of 6 exceeds the 4 bytes copied, so two bytes of 0xEE must survive at
    // the end of each line. The next copy swaps the pitches and gets the packed data back.
    img::copy_lines(padded, 6, src, 4, 3, 4);
    const std::uint8_t expect[18] = {1, 2, 3, 4, 0xEE, 0xEE, 5, 6, 7, 8, 0xEE, 0xEE, 9, 10, 11, 12, 0xEE, 0xEE};
    EXPECT_EQ(0, std::memcmp(padded, expect, 18));

    std::uint8_t back[12] = {};
    img::copy_lines(back, 4, padded, 6, 3, 4);
    EXPECT_EQ(0, std::memcmp(back, src, 12));

    std::uint8_t untouched[4] = {7, 7, 7, 7};
    // Zero lines is a valid request that writes nothing.
    img::copy_lines(untouched, 4, src, 4, 0, 4);
    EXPECT_EQ(untouched[0], 7);
}

TEST(ImageCopy, CopyImageKeepsPaddingAndRefusesMismatches)
{
    const int w = 5, h = 3;
    std::vector<std::uint8_t> src_mem(w * h), dst_mem(8 * h, 0xEE);
    std::iota(src_mem.begin(), src_mem.end(), 1);
    auto src = img::make_img_descriptor({Y800, w, h, w * h}, src_mem.data());
    auto dst = img::make_img_descriptor({Y800, w, h, 8 * h}, dst_mem.data());
    // make_img_descriptor assumes tightly packed lines and would set a pitch of 5. The buffer has
    // 8 bytes per line, so the pitch is corrected by hand.
    dst.planes[0].pitch = 8;
    img::copy_image(dst, src);
    for (int y = 0; y < h; ++y) {
        EXPECT_EQ(0, std::memcmp(&dst_mem[y * 8], &src_mem[y * w], w));
        EXPECT_EQ(dst_mem[y * 8 + 5], 0xEE);
    }
    std::vector<std::uint8_t> other(w * h, 0);
    auto wrong = img::make_img_descriptor({Y800, w, h + 0, w * h}, other.data());
    // Size and dimensions still match, so the differing format code alone must stop the copy. The
    // source starts at 1, hence a 0 left in other[0] shows that nothing was written.
    wrong.fourcc = RAW1;
    img::copy_image(wrong, src);
    EXPECT_EQ(other[0], 0);
}

TEST(ImageCopy, CopyImageCopiesEveryPlaneOfI420)
{
    const int w = 8, h = 4;
    const int size = img::calc_buffer_size(I420, w, h);
    std::vector<std::uint8_t> src_mem(size), dst_mem(size, 0);
    // The 48 bytes (32 luma and twice 8 chroma) get the values 0 to 47. As each is different, a
    // skipped or exchanged plane cannot go unnoticed.
    std::iota(src_mem.begin(), src_mem.end(), 0);
    const auto src = img::make_img_descriptor({I420, w, h, size}, src_mem.data());
    const auto dst = img::make_img_descriptor({I420, w, h, size}, dst_mem.data());
    img::copy_image(dst, src);
    EXPECT_EQ(dst_mem, src_mem);
}

TEST(ImageCopy, CopyYuvpPlanesCopiesChromaOnly)
{
    const int w = 3, h = 2;
    std::vector<std::uint16_t> src_mem(3 * w * h), dst_mem(3 * w * h, 0);
    std::iota(src_mem.begin(), src_mem.end(), 1000);
    // The size is given as 0, so the copy has to work from format, dimensions and pitch.
    const auto src = img::make_img_descriptor({YUGp, w, h, 0}, src_mem.data());
    const auto dst = img::make_img_descriptor({YUGp, w, h, 0}, dst_mem.data());
    img::copy_yuvp_planes(dst, src);
    // The first plane is luma with 3 * 2 = 6 samples and must stay zero. Samples 6 to 17 are the
    // two full-size chroma planes.
    for (int i = 0; i < w * h; ++i)
        EXPECT_EQ(dst_mem[i], 0);
    for (int i = w * h; i < 3 * w * h; ++i)
        EXPECT_EQ(dst_mem[i], src_mem[i]);
}

TEST(ImageCopy, SubImages)
{
    std::vector<std::uint8_t> mem(640 * 480 * 4);
    const auto bgr4 = img::make_img_descriptor({BGR4, 640, 480, int(mem.size())}, mem.data());

    const auto sub = img::make_sub_image(bgr4, {110, 70, 10, 20});
    EXPECT_EQ(sub.width, 100);
    EXPECT_EQ(sub.height, 50);
    EXPECT_EQ(sub.buffer_size, 20000);
    EXPECT_EQ(sub.planes[0].data, mem.data() + 20 * 2560 + 40);
    EXPECT_EQ(sub.planes[0].pitch, 2560);

    // Negative coordinates are cut off at the image's edge, so the region runs from 0 to 50.
    const auto corner = img::make_sub_image(bgr4, {-5, -5, 50, 50});
    EXPECT_EQ(corner.width, 50);
    EXPECT_EQ(corner.height, 50);
    EXPECT_EQ(corner.planes[0].data, mem.data());

    // A region fully outside the image and one without width both return the original descriptor
    // unchanged, so a caller cannot tell from the result alone that the region was rejected.
    for (const img::rect r : {img::rect{700, 10, 800, 20}, img::rect{10, 10, 10, 20}}) {
        const auto same = img::make_sub_image(bgr4, r);
        EXPECT_EQ(0, std::memcmp(&same, &bgr4, sizeof same));
    }
    // I420 has several planes, and for it even a valid region gives back the whole image.
    const auto i420 = img::make_img_descriptor({I420, 640, 480, 0}, mem.data());
    const auto same = img::make_sub_image(i420, {0, 0, 10, 10});
    EXPECT_EQ(0, std::memcmp(&same, &i420, sizeof same));
}

TEST(ImageCopy, RegionMapping)
{
    using img::point;
    // The corners are divided by the scale and then cut to the image: 100 / 2 = 50 and 500 / 2 =
    // 250 horizontally, while 250 / 1 exceeds the height and becomes 240.
    EXPECT_EQ(img::map_roi_to_image({100, 50}, {500, 250}, {0, 0}, {2, 1}, {320, 240}),
              (img::point_pair{{50, 50}, {250, 240}}));
    // A region that covers the whole image gives the default pair, the same result as the empty
    // regions in the next two checks. A caller sees no restriction in each of these cases.
    EXPECT_EQ(img::map_roi_to_image({-10, -10}, {1000, 1000}, {0, 0}, {1, 1}, {320, 240}), img::point_pair{});
    EXPECT_EQ(img::map_roi_to_image({0, 0}, {0, 0}, {5, 5}, {1, 1}, {320, 240}), img::point_pair{});
    EXPECT_EQ(img::map_roi_to_image({10, 10}, {10, 50}, {0, 0}, {1, 1}, {320, 240}), img::point_pair{});
    // A zero scale counts as 1; the offset shifts the region.
    EXPECT_EQ(img::map_roi_to_image({30, 40}, {20, 60}, {10, 10}, {0, 0}, {320, 240}),
              (img::point_pair{{10, 30}, {20, 50}}));
}

} // namespace

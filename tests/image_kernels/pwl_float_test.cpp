/*
 * Checks the decoding of 12-bit piecewise linear codes to float and to 8-bit Bayer images, and the
 * conversion of float images to 8 bit. The scalar decoder is pinned to constants first, because
 * later expectations are built from pwl_decode. Kernel tests write codes into a guarded source,
 * fetch a kernel through a lookup on the destination and source types, run it through run_guarded
 * and compare the pixels with decoded or worked values.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/pwl_float.h"

namespace {

using namespace img::fcc;
using img_filter::pwl_decode;
using img_filter::pwl_lut;
using img_filter::pwl_white_balance;
using img_filter::transform::transform_params;
using kernel_test::guarded_image;
using kernel_test::run_guarded;

void pwl_set_word(guarded_image& img, int x, int y, std::uint16_t v)
{
    img.line(0, y)[2 * x] = std::uint8_t(v);
    img.line(0, y)[2 * x + 1] = std::uint8_t(v >> 8);
}

float float_at(const guarded_image& img, int x, int y)
{
    float v;
    std::memcpy(&v, img.line(0, y) + 4 * x, 4);
    return v;
}

void set_float(guarded_image& img, int x, int y, float v)
{
    std::memcpy(img.line(0, y) + 4 * x, &v, 4);
}

// The code whose decoded value is nearest to v.
std::uint16_t code_near(float v)
{
    std::uint16_t best = 0;
    // The strict comparison keeps the lowest code on a tie: for v = 0 the answer is 0, although
    // every code up to 240 decodes to the same value.
    for (std::uint16_t c = 0; c < 4096; ++c)
        if (std::fabs(pwl_decode(c) - v) < std::fabs(pwl_decode(best) - v))
            best = c;
    return best;
}

TEST(PwlDecode, KneePointsPedestalAndTop)
{
    for (std::uint32_t c = 0; c <= 240; ++c)
        EXPECT_EQ(pwl_decode(c), 0.0f) << c;
    // 240 is the pedestal, so code 624 is 384 above it and still on the slope-1 segment; 1029 is
    // 789 above it, where the linear value is 1600. Results are in units of 2^-24.
    EXPECT_EQ(pwl_decode(624), 384 * 0x1p-24f);
    EXPECT_EQ(pwl_decode(1029), 1600 * 0x1p-24f);
    // 0.99999994 is 1 - 2^-24, the largest float below 1, so the last two codes share the top
    // value and the curve never reaches 1.
    EXPECT_EQ(pwl_decode(4094), 0.99999994f);
    EXPECT_EQ(pwl_decode(4095), 0.99999994f);
    // Every knee point lands on its linear value.
    const std::uint32_t knees[9][2] = {{0, 0},         {384, 384},     {789, 1600},     {1022, 3700},     {1278, 24000},
                                       {1586, 73000}, {2019, 212312}, {2415, 1500000}, {2951, 5000000}};
    // Exact equality works here: every knee value is below 2^24, so float holds it without
    // rounding, and scaling by a power of two loses nothing.
    for (const auto& k : knees)
        EXPECT_EQ(pwl_decode(240 + k[0]), float(k[1]) * 0x1p-24f) << k[0];
    // The curve stays in [0, 1); the shared table holds exactly these values.
    const float* table = img_filter::pwl_float_table();
    for (std::uint32_t c = 0; c < 4096; ++c) {
        EXPECT_GE(pwl_decode(c), 0.0f);
        EXPECT_LT(pwl_decode(c), 1.0f);
        EXPECT_EQ(table[c], pwl_decode(c));
    }
}

TEST(PwlDecode, SampleDecodersOfTheThreeLayouts)
{
    // PWL1: five samples 624, 1029, 4095, 241, 3000 in three groups; the
    // fifth from bytes 0 and 2 of the third group.
    const std::uint8_t packed[9] = {624 >> 4, 1029 >> 4, (624 & 15) | (1029 & 15) << 4,
                                    4095 >> 4, 241 >> 4, (4095 & 15) | (241 & 15) << 4,
                                    3000 >> 4, 0xEE, (3000 & 15) | 0xF0};
    // In a group, bytes 0 and 1 hold the high eight bits of the two samples and byte 2 their low
    // nibbles, the first sample's in the low half. 624 is 0x270 and 1029 is 0x405, which pack to
    // 27 40 50. The filler in the last two bytes belongs to a sixth sample and must not leak into
    // the fifth.
    const std::uint32_t codes[5] = {624, 1029, 4095, 241, 3000};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(img_filter::pwl_decode_12p(packed, i), pwl_decode(codes[i])) << i;

    // PWL2 keeps the low 12 bits (stray high bits are masked), PWL3 the top.
    const std::uint8_t words[4] = {std::uint8_t(1029 & 0xFF), std::uint8_t(0xF0 | 1029 >> 8),
                                   std::uint8_t((624 << 4) & 0xFF), std::uint8_t(624 >> 4)};
    // The first word is 0xF405, which masks to 0x405 or 1029; the second is 0x2700, which shifted
    // down by four gives 0x270 or 624.
    EXPECT_EQ(img_filter::pwl_decode_u16(words, 0), pwl_decode(1029));
    EXPECT_EQ(img_filter::pwl_decode_u16_hi12(words, 1), pwl_decode(624));
}

TEST(PwlLut, ClampsGainsRebuildsOnlyOnChangeAndMapsTheCurve)
{
    auto lut = std::make_unique<pwl_lut>();
    pwl_white_balance wb;
    wb.enable = 1;
    wb.gains[0] = 5.0f;
    wb.gains[2] = -1.0f;
    const float db = 0.0f;
    // Gains are clamped to [0, 4] when stored, so 5 becomes 4 and -1 becomes 0. gains[1] keeps its
    // default, and the unscaled expectations for table 1 rely on that.
    pwl_lut::update(*lut, db, wb);
    EXPECT_EQ(lut->gains[0], 4.0f);
    EXPECT_EQ(lut->gains[2], 0.0f);
    for (int c = 0; c <= 240; ++c)
        EXPECT_EQ(lut->tables[1][c], 0) << c;
    EXPECT_EQ(lut->tables[1][4094], 255);
    EXPECT_EQ(lut->tables[1][4095], 255);
    EXPECT_EQ(lut->tables[2][4095], 0);
    EXPECT_EQ(lut->tables[1][624], std::uint8_t(std::floor(pwl_decode(624) * 255.0f + 0.5f)));

    // Same values again: no rebuild, so a marked entry survives.
    lut->tables[1][4095] = 7;
    pwl_lut::update(*lut, db, wb);
    EXPECT_EQ(lut->tables[1][4095], 7);
    // Gains beyond the clamp that clamp to the same values: no rebuild either.
    wb.gains[0] = 9.0f;
    pwl_lut::update(*lut, db, wb);
    EXPECT_EQ(lut->tables[1][4095], 7);

    // A new gain in dB rebuilds: +6 dB doubles roughly.
    const float six = 6.0f;
    pwl_lut::update(*lut, six, wb);
    EXPECT_EQ(lut->tables[1][4095], 255);
    const std::uint16_t quarter = code_near(0.25f);
    // The factor is 10^(6/20), about 1.995, so a quarter of full scale lands near 127; one level
    // of slack covers rounding and the distance of the nearest code from 0.25.
    EXPECT_NEAR(lut->tables[1][quarter], 0.25 * 255 * std::pow(10.0, 0.3), 1.0);

    // Switching white balance off uses gain 1 everywhere.
    wb.enable = 0;
    pwl_lut::update(*lut, six, wb);
    EXPECT_EQ(lut->tables[2][quarter], lut->tables[1][quarter]);
    EXPECT_EQ(lut->gains[0], 1.0f);
}

TEST(PwlLookups, EqualSizesTheirDestinationAndEvenPackedWidths)
{
    struct row { img::fourcc_t dst, src; int dw, sw; bool to_float, to_bayer8; };
    const row rows[] = {
        {RGf0, PWL1, 8, 8, true, false},  {RGf0, PWL2, 7, 7, true, false},  {RGf0, PWL3, 7, 7, true, false},
        {RGGB, PWL1, 8, 8, false, true},  {RGGB, PWL2, 9, 9, false, true},  {RGGB, PWL3, 8, 8, false, true},
        {RGf0, PWL1, 7, 7, false, false}, {RGGB, PWL1, 7, 7, false, false}, {RGf0, PWL2, 8, 9, false, false},
        {BA81, PWL2, 8, 8, false, false}, {RGf0, Y16, 8, 8, false, false},
    };
    // Both lookups see every row, so a pair served by one must be refused by the other. Odd widths
    // pass for the two-byte layouts but not for PWL1, whose samples share a byte in pairs.
    for (const auto& r : rows) {
        const img::img_type d{r.dst, r.dw, 4, 0}, s{r.src, r.sw, 4, 0};
        EXPECT_EQ(img_filter::c_pwl_to_float_lookup(d, s) != nullptr, r.to_float) << r.sw;
        EXPECT_EQ(img_filter::c_pwl_to_bayer8_lookup(d, s) != nullptr, r.to_bayer8) << r.sw;
    }
}

TEST(PwlKernels, WhiteBalanceByPositionClampsAndOddLastRowUsesRedRowGains)
{
    // A red code near 0.3 under a red gain of 4 clamps to 1; without white
    // balance it stays. The third (odd last) row takes the red-row gains.
    const std::uint16_t c = code_near(0.3f);
    for (img::fourcc_t fourcc : {PWL2, PWL3}) {
        guarded_image src(fourcc, 5, 3);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                pwl_set_word(src, x, y, fourcc == PWL3 ? std::uint16_t(c << 4 | 0xF) : c);
        transform_params p;
        p.white_balance_enable = 1;
        p.white_balance_gains[0] = 4.0f;  // red
        p.white_balance_gains[1] = 2.0f;  // green on red rows
        p.white_balance_gains[2] = 0.5f;  // blue
        p.white_balance_gains[3] = 0.25f; // green on blue rows
        guarded_image dst(RGf0, 5, 3);
        run_guarded(img_filter::c_pwl_to_float_lookup(dst.desc().type(), src.desc().type()), dst, src, p);
        const float v = pwl_decode(c);
        // With v near 0.3, red would be 1.2 and clamps to 1, while green on red rows gives about
        // 0.6. Row 1 has a quarter of v for green and half of v for blue, and row 2 repeats row 0.
        const float expect[3][5] = {{1.0f, std::min(v * 2, 1.0f), 1.0f, std::min(v * 2, 1.0f), 1.0f},
                                    {v * 0.25f, v * 0.5f, v * 0.25f, v * 0.5f, v * 0.25f},
                                    {1.0f, std::min(v * 2, 1.0f), 1.0f, std::min(v * 2, 1.0f), 1.0f}};
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(float_at(dst, x, y), expect[y][x]) << x << "," << y;

        // The gains stay in p, so pixel (4, 2), a red one that clamped to 1 before, must now
        // return v itself.
        p.white_balance_enable = 0;
        run_guarded(img_filter::c_pwl_to_float_lookup(dst.desc().type(), src.desc().type()), dst, src, p);
        EXPECT_EQ(float_at(dst, 4, 2), v);
    }
}

TEST(PwlKernels, PackedSourceThroughListTablesAndPlainFloat)
{
    // A 4x3 PWL1 image with a distinct code per sample.
    guarded_image src(PWL1, 4, 3, 0, 1);
    // The remainder is taken before 300 is added, so codes lie in 300 to 3999, above the pedestal
    // and within 12 bits. 911 and 3700 share no factor, so all twelve differ; sample 5 is 300 +
    // 4555 % 3700 = 1155.
    std::uint16_t codes[3][4];
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x)
            codes[y][x] = std::uint16_t(300 + 911 * (y * 4 + x) % 3700);
        for (int g = 0; g < 2; ++g) {
            std::uint8_t* p = src.line(0, y) + 3 * g;
            const int a = codes[y][2 * g], b = codes[y][2 * g + 1];
            p[0] = std::uint8_t(a >> 4);
            p[1] = std::uint8_t(b >> 4);
            p[2] = std::uint8_t((a & 15) | (b & 15) << 4);
        }
    }
    auto lut = std::make_unique<pwl_lut>();
    // The four tables use separate ranges, 0-49, 60-109, 120-169 and 180-229, so a pixel read
    // through the wrong table cannot match by accident.
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4096; ++c)
            lut->tables[k][c] = std::uint8_t(k * 60 + c % 50);
    transform_params p;
    p.pwl_lut = lut.get();
    guarded_image bayer(RGGB, 4, 3, 3);
    run_guarded(img_filter::c_pwl_to_bayer8_lookup(bayer.desc().type(), src.desc().type()), bayer, src, p);
    // Table indices follow the gain order: red 0, green on red rows 1, blue 2, green on blue rows
    // 3.
    const int channel[2][2] = {{0, 1}, {3, 2}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(bayer.line(0, y)[x], lut->tables[channel[y & 1][x & 1]][codes[y][x]]) << x << "," << y;

    // The plain list kernel, found through the portable set's list.
    const auto set = img_filter::c_function_set();
    img_filter::conversion_kernel kernel = nullptr;
    for (std::uint64_t i = 0; i < set.conversion_kernel_count && !kernel; ++i) {
        const auto list = set.conversion_kernels[i]();
        for (std::uint64_t e = 0; e < list.count; ++e)
            if (list.entries[e].dst_fourcc == RGf0 && list.entries[e].src_fourcc == PWL1)
                kernel = list.entries[e].kernel;
    }
    guarded_image flt(RGf0, 4, 3);
    run_guarded(kernel, flt, src);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(float_at(flt, x, y), pwl_decode(codes[y][x]));
}

struct float_variant {
    const char* name;
    img_filter::transform_kernel (*lookup)(img::img_type, img::img_type);
};

// The order matters: the tests below take index 0 as the portable variant and index 1 as the
// SSE4.1 one.
const float_variant k_float_variants[] = {{"portable", img_filter::c_float_to_8bit_lookup},
                                          {"sse41", img_filter::sse41_float_to_8bit_lookup}};

TEST(FloatTo8bit, LookupServesTheSixPairsOfEqualSize)
{
    struct row { img::fourcc_t dst, src; int dw; bool served; };
    const row rows[] = {
        {RGGB, RGf0, 8, true}, {BA81, BGf0, 8, true},  {GBRG, GBf0, 8, true},   {GRBG, BAf0, 8, true},
        {Y800, MONf, 8, true}, {RAW1, RAWf, 8, true},  {BA81, RGf0, 8, false},  {Y800, MONf, 9, false},
        {RGGB, RGGB, 8, false},
    };
    // The source is 8 pixels wide throughout, so the row with width 9 fails on size alone, and
    // BA81 from RGf0 fails on its different Bayer order.
    for (const auto& v : k_float_variants)
        for (const auto& r : rows)
            EXPECT_EQ(v.lookup({r.dst, r.dw, 4, 0}, {r.src, 8, 4, 0}) != nullptr, r.served) << v.name;
}

TEST(FloatTo8bit, WorkedValuesAndVariantsAgreeAtEveryWidth)
{
    transform_params p;
    for (const auto& v : k_float_variants) {
        SCOPED_TRACE(v.name);
        guarded_image src(MONf, 3, 1), dst(Y800, 3, 1);
        // 0.5 x 255 is 127.5, which rounds up to 128; values outside [0, 1] clamp to 0 and 255.
        set_float(src, 0, 0, 0.5f);
        set_float(src, 1, 0, -0.2f);
        set_float(src, 2, 0, 1.7f);
        run_guarded(v.lookup(dst.desc().type(), src.desc().type()), dst, src, p);
        EXPECT_EQ(dst.pixels(), (std::vector<std::uint8_t>{128, 0, 255}));
    }
    // NaN: 0 from the portable kernel, 255 from the SSE4.1 one.
    {
        guarded_image src(MONf, 20, 1), dst(Y800, 20, 1);
        for (int x = 0; x < 20; ++x)
            set_float(src, x, 0, std::numeric_limits<float>::quiet_NaN());
        run_guarded(k_float_variants[0].lookup(dst.desc().type(), src.desc().type()), dst, src, p);
        EXPECT_EQ(dst.line(0, 0)[19], 0);
        run_guarded(k_float_variants[1].lookup(dst.desc().type(), src.desc().type()), dst, src, p);
        EXPECT_EQ(dst.line(0, 0)[19], 255);
    }
    // Random values (never exactly halfway) give the same bytes in both
    // variants at every width, with and without gain.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.1f, 1.2f);
    for (float db : {0.0f, 6.0f, -3.5f}) {
        p.float_to_8bit_gain = db;
        // Widths 1 to 40 cover each remainder of a division by 16 at least twice, so short lines,
        // full blocks and tails all occur.
        for (int w = 1; w <= 40; ++w) {
            SCOPED_TRACE(w);
            guarded_image src(RGf0, w, 3, 4, 1);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < w; ++x)
                    set_float(src, x, y, dist(rng));
            guarded_image a(RGGB, w, 3, 0, 3), b(RGGB, w, 3, 5, 0);
            run_guarded(k_float_variants[0].lookup(a.desc().type(), src.desc().type()), a, src, p);
            run_guarded(k_float_variants[1].lookup(b.desc().type(), src.desc().type()), b, src, p);
            EXPECT_EQ(a.pixels(), b.pixels());
        }
    }
}

} // namespace

/*
 * Tests the image adjustment kernels: sharpness and denoise, gamma tables, white balance,
 * brightness and contrast, saturation and hue, pixel fix and 2x2 smoothing. Expected results come
 * from literal tables, from formulas written out per sample, or from comparing the portable kernel
 * with the SSE4.1 one. The usual path is to fill a guarded_image, set an inplace_params, get a
 * kernel by lookup or by name, run it, and compare the pixels and often the guards around them.
 * Sharpness kernels read one image and write another, while the other kernels change their image
 * in place. The last part runs the in-place kernels on aligned and shifted copies of the same
 * samples and expects equal results.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fcc_names.h"
#include "image_pipeline/kernels/colour_adjust.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/gamma_tables.h"
#include "image_pipeline/kernels/pixel_fix.h"
#include "image_pipeline/kernels/sharpness_denoise.h"

namespace {

using namespace img::fcc;
using img_filter::inplace_params;
using kernel_test::guarded_image;
using kernel_test::run_guarded;

// Reads a 16-bit sample stored low byte first: bytes 0x34, 0x12 give 0x1234. The index x counts
// samples, hence the factor 2, and going byte by byte also works on lines that start at an odd
// address.
std::uint16_t word(const guarded_image& img, int plane, int line, int x)
{
    return static_cast<std::uint16_t>(img.line(plane, line)[2 * x] | img.line(plane, line)[2 * x + 1] << 8);
}

void set_word(guarded_image& img, int plane, int line, int x, std::uint16_t v)
{
    img.line(plane, line)[2 * x] = static_cast<std::uint8_t>(v);
    img.line(plane, line)[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Sets the two levels that the sharpness kernels are tested with and leaves the other fields at
// their defaults. The order is sharpness first, whereas the weight functions below take denoise
// first.
inplace_params levels(int sharpness, int denoise)
{
    inplace_params p;
    p.sharpness = sharpness;
    p.denoise = denoise;
    return p;
}

// --- Sharpness and denoise weights --------------------------------------------

TEST(SharpnessDenoiseWeights, SharpnessTableEqualsTheReferenceEntryByEntry)
{
    struct row { int a, b; double s0, s1; };
    // The float columns are the integer ones divided by 4096: 5125 / 4096 = 1.251220703125 and 41
    // / 4096 = 0.010009765625. Both are exact in binary, so the loop can compare for equality
    // instead of using a tolerance. A change to one column needs the matching change in the other.
    const row table[15] = {
        {0, 0, 0, 0},
        {5125, 41, 1.251220703125, 0.010009765625},   {5400, 54, 1.318359375, 0.01318359375},
        {5810, 70, 1.41845703125, 0.01708984375},     {6248, 88, 1.525390625, 0.021484375},
        {6758, 109, 1.64990234375, 0.026611328125},   {7504, 134, 1.83203125, 0.03271484375},
        {8200, 164, 2.001953125, 0.0400390625},       {9000, 200, 2.197265625, 0.048828125},
        {10290, 245, 2.51220703125, 0.059814453125},  {11552, 304, 2.8203125, 0.07421875},
        {13752, 382, 3.357421875, 0.09326171875},     {16236, 492, 3.9638671875, 0.1201171875},
        {20336, 656, 4.96484375, 0.16015625},         {26912, 928, 6.5703125, 0.2265625},
    };
    for (int level = 0; level < 15; ++level) {
        const auto w8 = img_filter::sharpness_denoise_weights_8bit(0, level);
        const auto w16 = img_filter::sharpness_denoise_weights_16bit(0, level);
        EXPECT_EQ(w8.a, table[level].a) << level;
        EXPECT_EQ(w8.b, table[level].b) << level;
        EXPECT_EQ(w16.s0, float(table[level].s0)) << level;
        EXPECT_EQ(w16.s1, float(table[level].s1)) << level;
    }
    // A sharpness level outside 0..14 gives zero weights, which means no sharpening; it is not
    // limited to the nearest valid level.
    for (int level : {-1, 15, 1000}) {
        const auto w8 = img_filter::sharpness_denoise_weights_8bit(0, level);
        EXPECT_EQ(w8.a, 0);
        EXPECT_EQ(w8.b, 0);
        EXPECT_EQ(img_filter::sharpness_table(level).m, 0);
    }
}

TEST(SharpnessDenoiseWeights, DenoiseTablesEqualTheReferenceEntryByEntry)
{
    // The integer weights are scaled versions of the float ones: g is near 64 * c0 and o near 255
    // * c1. For d = 25, 64 * 1.5 = 96 and 255 * -0.4375 = -111.6, stored as -112. The rounding is
    // not uniform over the range, so the entries are listed instead of computed.
    const int g[26] = {0, 4, 7, 10, 13, 16, 20, 23, 26, 29, 32, 36, 39, 42, 45, 48, 52, 55, 58, 61, 64, 70, 76, 83, 89, 96};
    const int o[26] = {0, -4, -8, -8, -12, -16, -20, -24, -24, -28, -32, -36, -40, -40, -44, -48, -52, -56, -56, -60,
                       -64, -76, -84, -92, -100, -112};
    for (int d = 0; d <= 25; ++d) {
        const auto w = img_filter::sharpness_denoise_weights_8bit(d, 0);
        EXPECT_EQ(w.g, g[d]) << d;
        EXPECT_EQ(w.o, o[d]) << d;
        const auto f = img_filter::sharpness_denoise_weights_16bit(d, 0);
        // The float weights follow two straight pieces that meet at d = 20: both give c0 = 1 and
        // c1 = -0.25 there, so moving the limit by one level would change the values but not cause
        // a jump at 20 itself.
        if (d < 20) {
            EXPECT_NEAR(f.c0, 0.05 * d, 1e-6) << d;
            EXPECT_NEAR(f.c1, -0.0125 * d, 1e-6) << d;
        } else {
            EXPECT_NEAR(f.c0, 0.1 * d - 1, 1e-6) << d;
            EXPECT_NEAR(f.c1, 0.5 - 0.0375 * d, 1e-6) << d;
        }
    }
    EXPECT_EQ(img_filter::sharpness_denoise_weights_16bit(20, 0).c0, 1.0f);
    EXPECT_EQ(img_filter::sharpness_denoise_weights_16bit(20, 0).c1, -0.25f);
    EXPECT_EQ(img_filter::sharpness_denoise_weights_16bit(25, 0).c0, 1.5f);
    EXPECT_EQ(img_filter::sharpness_denoise_weights_16bit(25, 0).c1, -0.4375f);
    // Denoise levels are treated differently from sharpness levels: one above 25 acts like 25,
    // while a negative one gives zero weights.
    EXPECT_EQ(img_filter::sharpness_denoise_weights_8bit(26, 0).g, 96);
    EXPECT_EQ(img_filter::sharpness_denoise_weights_8bit(-1, 0).g, 0);
    EXPECT_EQ(img_filter::sharpness_denoise_weights_8bit(-1, 0).o, 0);
    EXPECT_EQ(img_filter::sharpness_denoise_weights_16bit(-1, 0).c0, 0.0f);
}

// --- Sharpness and denoise kernels ----------------------------------------------

enum class variant { portable, sse41 };

// Wraps the lookup of either variant for equal source and destination types. The result is null
// when the variant does not serve that format or size, so callers must choose a type it accepts or
// check the pointer first.
img_filter::sharpness_kernel sharpness_kernel(variant v, img::fourcc_t f, int w, int h)
{
    const img::img_type t{f, w, h, 0};
    return v == variant::portable ? img_filter::c_sharpness_denoise_lookup(t, t) : img_filter::sse41_sharpness_denoise_lookup(t, t);
}

TEST(SharpnessDenoise, LookupsServeTheirFormatsAndWidths)
{
    // The SSE4.1 kernels need a minimum width, 32 samples for 8-bit formats and 8 for 16-bit ones;
    // one less yields null. The portable lookup still accepts 3x3, but not packed BGR3.
    EXPECT_EQ(sharpness_kernel(variant::sse41, Y800, 31, 8), nullptr);
    EXPECT_NE(sharpness_kernel(variant::sse41, YU8p, 32, 8), nullptr);
    EXPECT_EQ(sharpness_kernel(variant::sse41, Y16, 7, 8), nullptr);
    EXPECT_NE(sharpness_kernel(variant::sse41, YUGp, 8, 8), nullptr);
    EXPECT_NE(sharpness_kernel(variant::portable, Y800, 3, 3), nullptr);
    EXPECT_EQ(sharpness_kernel(variant::portable, BGR3, 64, 8), nullptr);
    // Source and destination must agree in format and in size: b differs from a only in format, c
    // only in height by one line.
    const img::img_type a{Y800, 64, 8, 0}, b{Y16, 64, 8, 0}, c{Y800, 64, 9, 0};
    EXPECT_EQ(img_filter::c_sharpness_denoise_lookup(a, b), nullptr);
    EXPECT_EQ(img_filter::c_sharpness_denoise_lookup(a, c), nullptr);
}

TEST(SharpnessDenoise, UniformImagesStayUnchanged)
{
    for (variant v : {variant::portable, variant::sse41}) {
        // Pairs are sharpness, then denoise. A flat image has no gradient, so the sharpening
        // weight is zero, and its 5x5 mean equals the sample, so denoising has nothing to pull
        // towards. This holds at the strongest levels only if the integer mean of 25 equal samples
        // comes out exact.
        for (auto [s, d] : {std::pair{0, 25}, std::pair{14, 0}, std::pair{7, 13}, std::pair{14, 25}}) {
            guarded_image src(Y800, 40, 12), dst(Y800, 40, 12);
            src.fill(173);
            run_guarded(sharpness_kernel(v, Y800, 40, 12), dst, src, levels(s, d));
            EXPECT_EQ(dst.pixels(), src.pixels()) << s << " " << d;
        }
    }
    guarded_image src(Y16, 16, 8), dst(Y16, 16, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            set_word(src, 0, y, x, 40000);
    run_guarded(sharpness_kernel(variant::sse41, Y16, 16, 8), dst, src, levels(9, 20));
    EXPECT_EQ(dst.pixels(), src.pixels());
}

TEST(SharpnessDenoise, TooSmallImagesAreExactCopies)
{
    // The filter window is 5x5, so a sample needs two neighbours on each side. With a width or
    // height of 4 no sample qualifies and the whole image counts as border, which is copied even
    // at the highest levels.
    for (auto [w, h] : {std::pair{4, 20}, std::pair{20, 4}}) {
        guarded_image src(Y800, w, h), dst(Y800, w, h);
        src.fill_random(w * h);
        run_guarded(sharpness_kernel(variant::portable, Y800, w, h), dst, src, levels(14, 25));
        EXPECT_EQ(dst.pixels(), src.pixels());
    }
}

TEST(SharpnessDenoise, SingleSampleIsPulledTowardsTheMeanByItsDenoiseWeight)
{
    guarded_image src(Y800, 9, 9), dst(Y800, 9, 9);
    src.fill(100);
    src.line(0, 4)[4] = 200;
    run_guarded(sharpness_kernel(variant::portable, Y800, 9, 9), dst, src, levels(5, 25));
    // e = 0 at the sample itself: F = clamp(o + 255 g / 64), M = (S + 12) / 25.
    const int f = std::min(std::max(-112 + 255 * 96 / 64, 0), 255);
    // Here o + 255 * g / 64 is -112 + 382 = 270, limited to f = 255, and m is 2612 / 25 = 104, so
    // the sample drops from 200 to 104. The gradient leaves out the centre sample and is therefore
    // 0, which is why sharpness level 5 adds nothing.
    const int m = (24 * 100 + 200 + 12) / 25;
    EXPECT_EQ(dst.line(0, 4)[4], ((255 - f) * 200 + f * m) / 255);
}

// The portable 8-bit formulas, written out per sample.
std::vector<std::uint8_t> reference_8bit(const guarded_image& src, int sharpness, int denoise, bool sse41 = false)
{
    const int w = src.desc().width, h = src.desc().height;
    const auto wt = img_filter::sharpness_denoise_weights_8bit(denoise, sharpness);
    const auto p = [&](int x, int y) { return int(src.line(0, y)[x]); };
    std::vector<std::uint8_t> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The two outer lines and columns lack a full 5x5 window and are copied. The early
            // exit also keeps p from reading outside the image below.
            if (y < 2 || y >= h - 2 || x < 2 || x >= w - 2) {
                out.push_back(std::uint8_t(p(x, y)));
                continue;
            }
            // The sum always uses the source samples, not results already computed, so the output
            // does not depend on the scan order. It serves both the denoise mean and the
            // sharpening term.
            int s = 0;
            for (int j = -2; j <= 2; ++j)
                for (int i = -2; i <= 2; ++i)
                    s += p(x + i, y + j);
            const int gx = (p(x + 1, y - 1) + p(x + 1, y) + p(x + 1, y + 1)) - (p(x - 1, y - 1) + p(x - 1, y) + p(x - 1, y + 1));
            const int gy = (p(x - 1, y + 1) + p(x, y + 1) + p(x + 1, y + 1)) - (p(x - 1, y - 1) + p(x, y - 1) + p(x + 1, y - 1));
            // Edge strength from the two 3x3 differences, doubled and limited to 255, so a
            // combined difference of 128 already counts as a full edge. Denoising is weighted with
            // 255 - e and sharpening with e: flat areas get smoothed and edges get sharpened.
            const int e = std::min(2 * (std::abs(gx) + std::abs(gy)), 255);
            int d = p(x, y);
            // Rounds down for negative values as well, unlike the built-in division, which cuts
            // towards zero. For -24352 / 256 it gives -96 instead of -95. The formulas with a
            // signed difference in the SSE4.1 branch need this to match an arithmetic right shift.
            const auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
            if (sse41) {
                if (denoise != 0) {
                    const int f = std::clamp(wt.o + (255 - e) * wt.g / 64, 0, 255);
                    // Replaces the division by 25 with a multiplication, since 1310 / 32768 is
                    // just under 1 / 25. For s = 2600 the result is (3406000 + 16384) >> 15 = 104,
                    // the exact mean.
                    const int m = (1310 * s + 16384) >> 15;
                    // Blends in steps of 1/256 although f ends at 255. With d = 200, m = 104 and f
                    // = 255 the step is floor(-24352 / 256) = -96 and the result still reaches
                    // 104; cutting towards zero would stop at 105.
                    d = d + floor_div((m - d) * f + 128, 256);
                }
                if (sharpness != 0) {
                    // Both products are rounded separately before the subtraction, while the
                    // portable branch subtracts first and divides once. The two can therefore
                    // differ slightly, and each variant needs its own reference. The d used here
                    // is already denoised, so the order of the two steps matters.
                    const int q = std::clamp(floor_div(wt.a * d + 2048, 4096) - floor_div(wt.b * s + 2048, 4096), 0, 255);
                    d = d + floor_div((q - d) * e + 128, 256);
                }
                out.push_back(std::uint8_t(std::clamp(d, 0, 255)));
                continue;
            }
            // A zero weight skips the step, so level 0 leaves the sample exactly as it was. The
            // portable blend divides by 255, which makes f = 255 replace the sample fully by the
            // rounded mean.
            if (wt.g != 0) {
                const int f = std::clamp(wt.o + (255 - e) * wt.g / 64, 0, 255);
                d = ((255 - f) * d + f * ((s + 12) / 25)) / 255;
            }
            if (wt.a != 0) {
                const int num = wt.a * d - wt.b * s;
                // A negative num is rounded down and then limited to 0, so a strong surround turns
                // the sharpened value black instead of wrapping around.
                const int q = std::clamp(num >= 0 ? num / 4096 : -((-num + 4095) / 4096), 0, 255);
                d = ((255 - e) * d + e * q) / 255;
            }
            out.push_back(std::uint8_t(d));
        }
    return out;
}

TEST(SharpnessDenoise, PortableEightBitEqualsTheFormulas)
{
    guarded_image src(Y800, 37, 11);
    src.fill_random(21);
    // The pairs cover both steps together, each step alone at its highest level, and the lowest
    // non-zero levels. Width 37 is not a multiple of 16 and the height leaves seven interior
    // lines.
    for (auto [s, d] : {std::pair{6, 12}, std::pair{14, 0}, std::pair{0, 25}, std::pair{1, 1}}) {
        guarded_image dst(Y800, 37, 11);
        run_guarded(sharpness_kernel(variant::portable, Y800, 37, 11), dst, src, levels(s, d));
        EXPECT_EQ(dst.pixels(), reference_8bit(src, s, d)) << s << " " << d;
    }
}

TEST(SharpnessDenoise, Sse41EightBitEqualsItsFormulas)
{
    // Width 45 is above the minimum of 32 but not a multiple of 16, so the samples after the last
    // full vector are compared with the same formulas too.
    guarded_image src(Y800, 45, 9);
    src.fill_random(22);
    for (auto [s, d] : {std::pair{6, 12}, std::pair{14, 0}, std::pair{0, 25}, std::pair{1, 1}}) {
        guarded_image dst(Y800, 45, 9);
        run_guarded(sharpness_kernel(variant::sse41, Y800, 45, 9), dst, src, levels(s, d));
        EXPECT_EQ(dst.pixels(), reference_8bit(src, s, d, true)) << s << " " << d;
    }
}

TEST(SharpnessDenoise, VariantsStayCloseOnRandomImages)
{
    guarded_image src(Y800, 64, 16);
    src.fill_random(3);
    guarded_image a(Y800, 64, 16), b(Y800, 64, 16);
    run_guarded(sharpness_kernel(variant::portable, Y800, 64, 16), a, src, levels(4, 10));
    run_guarded(sharpness_kernel(variant::sse41, Y800, 64, 16), b, src, levels(4, 10));
    const auto pa = a.pixels(), pb = b.pixels();
    int far = 0;
    // Counts samples that differ by more than 8 and accepts none. Exact equality cannot be asked
    // for, because the variants round differently and divide by 256 instead of 255.
    for (std::size_t i = 0; i < pa.size(); ++i)
        far += std::abs(int(pa[i]) - int(pb[i])) > 8;
    EXPECT_EQ(far, 0);
    // Guards against an empty success: two kernels that merely copied the source would agree
    // perfectly as well.
    EXPECT_NE(pa, src.pixels());
}

TEST(SharpnessDenoise, ChromaPlanesAreCopiedOrSmoothed)
{
    const int w = 40, h = 10;
    guarded_image src(YU8p, w, h);
    src.fill_random(11);
    for (variant v : {variant::portable, variant::sse41}) {
        guarded_image dst(YU8p, w, h);
        // With denoise 0 the two chroma planes must be plain copies whatever the sharpness level,
        // because sharpening applies to the luma plane alone. Both variants are held to this.
        run_guarded(sharpness_kernel(v, YU8p, w, h), dst, src, levels(9, 0));
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < h; ++y)
                EXPECT_EQ(0, std::memcmp(dst.line(p, y), src.line(p, y), w));
    }
    guarded_image dst(YU8p, w, h);
    run_guarded(sharpness_kernel(variant::portable, YU8p, w, h), dst, src, levels(0, 25));
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool interior = y >= 2 && y < h - 2 && x >= 2 && x < w - 2;
                int expected = src.line(p, y)[x];
                if (interior) {
                    int s = 0;
                    for (int j = -2; j <= 2; ++j)
                        for (int i = -2; i <= 2; ++i)
                            s += src.line(p, y + j)[x + i];
                    // Chroma takes the plain 5x5 mean, cut off rather than rounded and without
                    // edge weighting. A sum of 2624 gives 104 here, while the luma formula with
                    // its added 12 would give 105.
                    expected = s / 25;
                }
                ASSERT_EQ(dst.line(p, y)[x], expected) << p << " " << x << "," << y;
            }
        }
    }
}

// Names a format together with the variant that filters it; the name ends up in the test's name.
struct stripe_case {
    const char* name;
    img::fourcc_t fourcc;
    variant v;
};

class SharpnessStripes : public ::testing::TestWithParam<stripe_case> {};

TEST_P(SharpnessStripes, StripesEqualTheWholeImage)
{
    const auto& c = GetParam();
    // The height of 200 is split below into stripes of 64, 64 and 72 lines, so there is a first, a
    // middle and a last stripe to cover.
    const int w = 40, h = 200;
    guarded_image src(c.fourcc, w, h);
    src.fill_random(5);
    const auto kernel = sharpness_kernel(c.v, c.fourcc, w, h);
    ASSERT_NE(kernel, nullptr);
    guarded_image whole(c.fourcc, w, h), striped(c.fourcc, w, h);
    run_guarded(kernel, whole, src, levels(6, 12));
    // Tuples hold first line, line count and flags. The flags tell the kernel which neighbours
    // exist: 2 for the top stripe with lines below it, 1 for the bottom stripe with lines above
    // it, 3 for the middle one with both. Without them, the two lines at each seam would be
    // treated as image border and copied, and the result would differ from the whole image.
    for (auto [first, lines, flags] : {std::tuple{0, 64, 2u}, std::tuple{64, 64, 3u}, std::tuple{128, 72, 1u}}) {
        img::img_descriptor d = striped.desc(), s = src.desc();
        d.height = s.height = lines;
        d.flags = s.flags = flags;
        for (int p = 0; p < 3; ++p) {
            // Single-plane formats such as Y16 leave the other plane pointers null, and these must
            // stay null rather than be moved by an offset.
            if (!d.planes[p].data)
                continue;
            // Source and destination move by the same number of lines, each with its own pitch.
            // The pointers still lie within the full images, so the kernel can read source lines
            // just outside its stripe.
            d.planes[p].data += std::ptrdiff_t(first) * d.planes[p].pitch;
            s.planes[p].data += std::ptrdiff_t(first) * s.planes[p].pitch;
        }
        // The kernel is called directly because the descriptors describe a part of the image,
        // which is why the guards of the striped image are checked by hand after the loop.
        kernel(d, s, levels(6, 12));
    }
    EXPECT_TRUE(striped.guards_intact());
    EXPECT_EQ(striped.pixels(), whole.pixels());
}

INSTANTIATE_TEST_SUITE_P(Cases, SharpnessStripes,
                         ::testing::Values(stripe_case{"portable_yu8p", YU8p, variant::portable},
                                           stripe_case{"sse41_yu8p", YU8p, variant::sse41},
                                           stripe_case{"portable_yugp", YUGp, variant::portable},
                                           stripe_case{"sse41_y16", Y16, variant::sse41}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Gamma -----------------------------------------------------------------------

TEST(GammaTables, IdentityZeroAndNegativeGamma)
{
    auto block = std::make_unique<img_filter::gamma_lut_block>();
    img_filter::build_gamma_luts(*block, 1.0f);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(block->lut8[i], i);
    // Gamma 1 is exact in the 8-bit table but not in the 16-bit one, whose entries fit i * 255 /
    // 256 cut to an integer: 256 gives 255 and 65535 gives 65279.
    EXPECT_EQ(block->lut16[256], 255);
    EXPECT_EQ(block->lut16[65535], 65279);

    // Raising to the power 0 gives 1, for index 0 as well, so the whole table is full scale. In
    // the 16-bit table that is 255 * 256 = 65280, not 65535.
    img_filter::build_gamma_luts(*block, 0.0f);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(block->lut8[i], 255);
    EXPECT_EQ(block->lut16[0], 65280);
    EXPECT_EQ(block->lut16[40000], 65280);

    // Zero to a negative power is infinite, so entry 0 needs a defined result, and the tables give
    // 0. Entry 255 stands for 1.0 and stays 255 under a negative exponent.
    img_filter::build_gamma_luts(*block, -0.7f);
    EXPECT_EQ(block->lut8[0], 0);
    EXPECT_EQ(block->lut16[0], 0);
    EXPECT_EQ(block->lut8[255], 255);

    img_filter::build_gamma_luts(*block, 0.5f);
    // The square root of 64 / 255 is about 0.501, times 255 about 127.7, cut to 127. The tolerance
    // of 1 leaves room for a different rounding of the last step.
    const int expected = int(std::sqrt(64.0f * 0.003921568859368563f) * 255.0f);
    EXPECT_NEAR(block->lut8[64], expected, 1);
}

// The pair table must give the byte table's bytes at every width, pitch,
// alignment and table, and leave the chroma planes and padding alone.
TEST(GammaTables, PairTableGivesTheByteTablesBytes)
{
    auto block = std::make_unique<img_filter::gamma_lut_block>();
    auto pairs = std::make_unique<img_filter::gamma_pair_table>();
    // Widths lie below, at and just above 8 and 16, and several are odd, which leaves a single
    // byte after the last pair. Extra pitch and start offset move the lines off even addresses,
    // and the YU8p entry brings chroma planes that must stay as they are.
    const struct {
        img::fourcc_t fourcc;
        int width, height, extra_pitch, start_offset;
    } images[] = {{Y800, 1, 3, 0, 0}, {Y800, 7, 2, 5, 3}, {Y800, 8, 1, 0, 1}, {Y800, 15, 3, 1, 0},
                  {Y800, 16, 2, 0, 7}, {Y800, 17, 5, 9, 2}, {YU8p, 23, 3, 3, 5}, {Y800, 1923, 3, 13, 1}};
    int compared = 0;
    for (const float gamma : {1.0f, 0.45f, 2.2f, 0.0f, -0.7f}) {
        img_filter::build_gamma_luts(*block, gamma);
        // The pair table is derived from lut8, so it has to be rebuilt after each change of gamma;
        // otherwise the second kernel would apply the previous curve.
        img_filter::build_gamma_pair_table(*pairs, block->lut8);
        for (const auto& c : images) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", gamma " + std::to_string(gamma));
            guarded_image bytes(c.fourcc, c.width, c.height, c.extra_pitch, c.start_offset);
            guarded_image paired(c.fourcc, c.width, c.height, c.extra_pitch, c.start_offset);
            // Both images get the same seed and so the same start content, without which comparing
            // the two results would mean nothing.
            bytes.fill_random(static_cast<std::uint32_t>(c.width + 7 * c.height));
            paired.fill_random(static_cast<std::uint32_t>(c.width + 7 * c.height));
            const auto before = paired.pixels();
            img_filter::apply_lut_kernel(bytes.desc(), *block);
            img_filter::apply_lut_kernel(paired.desc(), *block, *pairs);
            EXPECT_EQ(paired.pixels(), bytes.pixels());
            EXPECT_TRUE(paired.guards_intact());
            ++compared;
            // Gamma 1 maps each byte to itself, so only the other four values can show that the
            // kernel did something.
            if (gamma != 1.0f) {
                EXPECT_NE(paired.pixels(), before) << "the table changed nothing: the comparison proves little";
            }
        }
    }
    // Five gammas times eight images; the count fails if an edit to the lists or loops drops cases
    // unnoticed.
    EXPECT_EQ(compared, 40);
}

TEST(GammaTables, ApplyTouchesOnlyTheLumaSamplesOfEachLine)
{
    auto block = std::make_unique<img_filter::gamma_lut_block>();
    img_filter::build_gamma_luts(*block, 0.45f);

    guarded_image y16(Y16, 5, 3, 6); // pitch 16 bytes: three words of padding per line
    y16.fill_random(1);
    const auto before = y16.pixels();
    img_filter::apply_lut_kernel(y16.desc(), *block);
    EXPECT_TRUE(y16.guards_intact());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(word(y16, 0, y, x), block->lut16[before[2 * (5 * y + x)] | before[2 * (5 * y + x) + 1] << 8]);

    guarded_image yu8p(YU8p, 7, 2, 3);
    yu8p.fill_random(2);
    const auto planar = yu8p.pixels();
    img_filter::apply_lut_kernel(yu8p.desc(), *block);
    EXPECT_TRUE(yu8p.guards_intact());
    const auto after = yu8p.pixels();
    // The packed copy from pixels() holds the 7 * 2 = 14 luma bytes first, then both chroma
    // planes. The first 14 go through the table, the rest must be unchanged.
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(after[i], block->lut8[planar[i]]);
    EXPECT_TRUE(std::equal(after.begin() + 14, after.end(), planar.begin() + 14));

    // Packed colour has no separate luma plane, so the call must leave a BGR3 image as it is.
    guarded_image bgr(BGR3, 4, 2);
    bgr.fill_random(3);
    const auto colour = bgr.pixels();
    img_filter::apply_lut_kernel(bgr.desc(), *block);
    EXPECT_EQ(bgr.pixels(), colour);
}

// --- Colour adjustments ------------------------------------------------------------

inplace_params wb(float r, float g_red, float b, float g_blue)
{
    inplace_params p;
    p.white_balance_enable = 1;
    p.white_balance_gains[0] = r;
    p.white_balance_gains[1] = g_red;
    p.white_balance_gains[2] = b;
    p.white_balance_gains[3] = g_blue;
    return p;
}

TEST(ColourAdjust, GainBytes)
{
    // A gain becomes a byte in steps of 1/64, so 1.0 is 64 and 4.0 would be 256, limited to 255.
    // Limits must apply before the conversion to an integer, since 1e30 does not fit one, and NaN
    // needs its own outcome, here 0.
    EXPECT_EQ(img_filter::adjust_detail::gain_byte(1.0f), 64);
    EXPECT_EQ(img_filter::adjust_detail::gain_byte(4.0f), 255);
    EXPECT_EQ(img_filter::adjust_detail::gain_byte(-1.0f), 0);
    EXPECT_EQ(img_filter::adjust_detail::gain_byte(std::nanf("")), 0);
    EXPECT_EQ(img_filter::adjust_detail::gain_byte(1e30f), 255);
}

TEST(ColourAdjust, WhiteBalanceSitesAndSaturationInBothSets)
{
    // 1x1 BGGR: the blue gain.
    guarded_image one(BA81, 1, 1);
    one.fill(100);
    img_filter::c_whitebalance_lookup(one.desc().type())(one.desc(), wb(1, 1, 2, 1));
    EXPECT_EQ(one.line(0, 0)[0], 200);

    // Width 19 covers one 16-byte block and three samples after it, and the odd height ends on a
    // blue line, so a wrong phase in either part would put a gain on the wrong colour.
    const int w = 19, h = 3;
    guarded_image src(BA81, w, h);
    src.fill(200);
    for (auto lookup : {img_filter::c_whitebalance_lookup, img_filter::sse41_whitebalance_lookup}) {
        guarded_image img(BA81, w, h);
        img.fill(200);
        const auto kernel = lookup(img.desc().type());
        ASSERT_NE(kernel, nullptr);
        kernel(img.desc(), wb(0.5f, 1.0f, 2.0f, 4.0f));
        EXPECT_TRUE(img.guards_intact());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // even lines B G (blue gain 2 saturates, blue-line green 4 acts as 255/64), odd lines G R
                const int expected = (y % 2 == 0) ? 255 : ((x % 2 == 0) ? 200 : 100);
                ASSERT_EQ(img.line(0, y)[x], expected) << x << "," << y;
            }
    }
    guarded_image unchanged(BA81, w, h);
    unchanged.fill(77);
    // Two ways to leave the samples alone: gains of 1 while enabled, and gains of 2 with the
    // enable flag cleared.
    img_filter::sse41_whitebalance_bayer8(unchanged.desc(), wb(1, 1, 1, 1));
    EXPECT_EQ(unchanged.line(0, 1)[3], 77);
    inplace_params off = wb(2, 2, 2, 2);
    off.white_balance_enable = 0;
    img_filter::whitebalance_bayer8(unchanged.desc(), off);
    EXPECT_EQ(unchanged.line(0, 1)[3], 77);
}

TEST(ColourAdjust, WhiteBalanceSixteenBitAndFloat)
{
    const int w = 17;
    // Both images must start with identical lines, hence the copy of 2 * w bytes per line. The two
    // variants then have to agree exactly, also in the 17th sample, which lies beyond the full
    // vectors.
    guarded_image a(RG16, w, 2), b(RG16, w, 2);
    a.fill_random(4);
    std::memcpy(b.line(0, 0), a.line(0, 0), 2 * w);
    std::memcpy(b.line(0, 1), a.line(0, 1), 2 * w);
    const inplace_params p = wb(1.5f, 0.75f, 3.0f, 1.25f);
    img_filter::whitebalance_bayer16(a.desc(), p);
    img_filter::sse41_whitebalance_bayer16(b.desc(), p);
    EXPECT_EQ(a.pixels(), b.pixels());

    guarded_image f(RGf0, 2, 1);
    const float v[2] = {0.8f, -0.5f};
    std::memcpy(f.line(0, 0), v, sizeof v);
    img_filter::whitebalance_bayer_float(f.desc(), wb(2, 2, 2, 2));
    float out[2];
    std::memcpy(out, f.line(0, 0), sizeof out);
    // Float samples are limited at the top, 0.8 * 2 = 1.6 becoming 1.0, but negative ones are not
    // raised to 0: -0.5 * 2 stays -1.0.
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -1.0f);
}

TEST(ColourAdjust, BrightnessContrastWorkedValues)
{
    // Contrast scales the distance from mid-grey by 1 + contrast: 100 with contrast 2 gives (100 -
    // 128) * 3 + 128 = 44, and 20000 gives -5536, limited to 0. At contrast -2 the factor stops at
    // 0 instead of turning negative, so the result is mid-grey. Brightness 1 lifts black to full
    // white.
    struct row { float brightness, contrast; int in8, out8; int in16, out16; };
    const row rows[] = {
        {1, 0, 0, 255, 0, 65535}, {0, 2, 100, 44, 20000, 0}, {0, -2, 17, 128, 1234, 32768}, {0, 0, 99, 99, 999, 999},
    };
    for (const auto& r : rows) {
        inplace_params p;
        p.brightness = r.brightness;
        p.contrast = r.contrast;
        for (auto lookup : {img_filter::c_brightness_contrast_lookup, img_filter::sse41_brightness_contrast_lookup}) {
            guarded_image y8(Y800, 20, 2), y16(Y16, 20, 2);
            y8.fill(static_cast<std::uint8_t>(r.in8));
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 20; ++x)
                    set_word(y16, 0, y, x, static_cast<std::uint16_t>(r.in16));
            lookup(y8.desc().type())(y8.desc(), p);
            lookup(y16.desc().type())(y16.desc(), p);
            // Checks the last sample of the last line. At width 20 it lies after the first 16
            // bytes, so it also covers the end of a line in the SSE4.1 kernel.
            EXPECT_EQ(y8.line(0, 1)[19], r.out8) << r.brightness << " " << r.contrast;
            EXPECT_EQ(word(y16, 0, 1, 19), r.out16) << r.brightness << " " << r.contrast;
            EXPECT_TRUE(y8.guards_intact());
            EXPECT_TRUE(y16.guards_intact());
        }
    }
    EXPECT_EQ(img_filter::sse41_brightness_contrast_lookup({YU8p, 15, 2, 0}), nullptr);
    EXPECT_NE(img_filter::sse41_brightness_contrast_lookup({YU8p, 16, 2, 0}), nullptr);
}

TEST(ColourAdjust, SaturationHueWorkedValues)
{
    // Holds saturation and hue, then the U and V inputs and their expected outputs. Neutral chroma
    // is 128, which is why saturation 0 sends both planes there whatever the hue is.
    struct row { float saturation, hue; int u, v, u_out, v_out; };
    const row rows[] = {
        {0, 0.3f, 10, 250, 128, 128},  // grey
        {1, 1, 0, 128, 255, 128},      // U' = 256 - U, limited
        {1, 0.5f, 30, 200, 200, 30},   // planes exchanged
    };
    for (const auto& r : rows) {
        inplace_params p;
        p.saturation = r.saturation;
        p.hue = r.hue;
        for (auto lookup : {img_filter::c_saturation_hue_lookup, img_filter::sse41_saturation_hue_lookup}) {
            guarded_image img(YU8p, 16, 2);
            img.fill(50);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 16; ++x) {
                    img.line(1, y)[x] = static_cast<std::uint8_t>(r.u);
                    img.line(2, y)[x] = static_cast<std::uint8_t>(r.v);
                }
            lookup(img.desc().type())(img.desc(), p);
            EXPECT_EQ(img.line(1, 1)[9], r.u_out) << r.saturation << " " << r.hue;
            EXPECT_EQ(img.line(2, 1)[9], r.v_out) << r.saturation << " " << r.hue;
            // Luma was filled with 50 and must keep that value, since these settings act on chroma
            // only.
            EXPECT_EQ(img.line(0, 1)[9], 50);
        }
    }
    inplace_params grey;
    grey.saturation = 0;
    guarded_image img16(YUGp, 16, 1);
    img16.fill_random(8);
    img_filter::saturation_hue16(img16.desc(), grey);
    // Neutral chroma in 16 bits is 32768, reached from random input because saturation 0 removes
    // the input's influence.
    EXPECT_EQ(word(img16, 1, 0, 3), 32768);
    EXPECT_EQ(word(img16, 2, 0, 3), 32768);
}

// --- Pixel fix and smoothing -------------------------------------------------------

struct pixelfix_scratch {
    std::vector<std::uint64_t> memory;
    inplace_params params;
    explicit pixelfix_scratch(std::uint64_t bytes)
        : memory((bytes + 7) / 8)
    {
        params.scratch = memory.data();
        params.scratch_bytes = bytes;
    }
};

TEST(PixelFix, UniformFramesStayUnchanged)
{
    for (auto kernel : {img_filter::c_q518_pixelfix, img_filter::sse41_q518_pixelfix}) {
        // Equal columns leave nothing to correct, for a middle value as well as for one near
        // white.
        for (int value : {77, 250}) {
            guarded_image img(Y800, 32, 16);
            img.fill(static_cast<std::uint8_t>(value));
            pixelfix_scratch s(img_filter::q518_pixelfix_state_size(img.desc().type()));
            const auto before = img.pixels();
            kernel(img.desc(), s.params);
            EXPECT_EQ(img.pixels(), before);
            EXPECT_TRUE(img.guards_intact());
        }
    }
}

TEST(PixelFix, DarkerOddColumnsAreLiftedToTheEvenOnes)
{
    for (auto kernel : {img_filter::c_q518_pixelfix, img_filter::sse41_q518_pixelfix}) {
        for (img::fourcc_t f : {Y800, Y16}) {
            guarded_image img(f, 64, 32);
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 64; ++x) {
                    // Even columns start at 100 and odd ones at 90; in Y16 both are multiplied by
                    // 256, so 25600 and 23040. One call on fresh scratch memory must bring them
                    // together to within 1.
                    const int v = (x % 2 == 0) ? 100 : 90;
                    if (f == Y800)
                        img.line(0, y)[x] = static_cast<std::uint8_t>(v);
                    else
                        set_word(img, 0, y, x, static_cast<std::uint16_t>(v * 256));
                }
            pixelfix_scratch s(img_filter::q518_pixelfix_state_size(img.desc().type()));
            kernel(img.desc(), s.params);
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 64; ++x) {
                    const int v = f == Y800 ? img.line(0, y)[x] : word(img, 0, y, x) / 256;
                    ASSERT_NEAR(v, 100, 1) << x << "," << y;
                }
        }
    }
}

TEST(PixelFix, TooSmallScratchOrUnfitSizesLeaveTheImageUnchanged)
{
    guarded_image img(Y800, 32, 16);
    img.fill_random(6);
    const auto before = img.pixels();
    // One byte less than required must make both kernels return without touching the image. The
    // vector may still be large enough after rounding up, so the stated byte count has to decide.
    pixelfix_scratch small(img_filter::q518_pixelfix_state_size(img.desc().type()) - 1);
    img_filter::c_q518_pixelfix(img.desc(), small.params);
    img_filter::sse41_q518_pixelfix(img.desc(), small.params);
    EXPECT_EQ(img.pixels(), before);

    for (auto [w, h] : {std::pair{7, 8}, std::pair{8, 6}}) {
        guarded_image odd(Y800, w, h);
        odd.fill_random(7);
        const auto odd_before = odd.pixels();
        // Here the scratch memory has the size asked for, so the image dimensions are the sole
        // reason for the kernels to do nothing.
        pixelfix_scratch s(img_filter::q518_pixelfix_state_size(odd.desc().type()));
        img_filter::c_q518_pixelfix(odd.desc(), s.params);
        img_filter::sse41_q518_pixelfix(odd.desc(), s.params);
        EXPECT_EQ(odd.pixels(), odd_before);
    }
    // Fixes the required size for one common frame, 48068 bytes, so a change to the state layout
    // shows up here.
    EXPECT_EQ(img_filter::q518_pixelfix_state_size({Y800, 640, 480, 0}), std::uint64_t(161 * 61 * 4 + 8784));
}

TEST(Smooth2x2, CornerExampleAndUntouchedEdges)
{
    // The corner holds 1 with three zero neighbours. The portable kernel computes (1 + 0 + 0 + 0 +
    // 2) / 4 = 0. The SSE4.1 result of 1 fits averaging in two steps that each round up: (1 + 0 +
    // 1) / 2 = 1, and again 1.
    for (auto [kernel, corner] : {std::pair{&img_filter::c_smooth_2x2_y8, 0}, std::pair{&img_filter::sse41_smooth_2x2_y8, 1}}) {
        guarded_image img(Y800, 40, 3);
        img.fill(0);
        img.line(0, 0)[0] = 1;
        img.line(0, 2)[5] = 90;  // last row keeps its values
        img.line(0, 1)[39] = 60; // last column too
        kernel(img.desc(), inplace_params{});
        EXPECT_TRUE(img.guards_intact());
        EXPECT_EQ(img.line(0, 0)[0], corner);
        EXPECT_EQ(img.line(0, 2)[5], 90);
        EXPECT_EQ(img.line(0, 1)[39], 60);
        EXPECT_EQ(img.line(0, 1)[38], 15); // (0 + 60 + 0 + 0 + 2) / 4 at a portable column
    }
    // A single line has no line below it, so it counts as the last row and must stay unchanged.
    guarded_image row(Y800, 40, 1);
    row.fill_random(1);
    const auto before = row.pixels();
    img_filter::sse41_smooth_2x2_y8(row.desc(), inplace_params{});
    EXPECT_EQ(row.pixels(), before);
}

TEST(Smooth2x2, VariantsDifferByAtMostOneAndOnlyBelowJ)
{
    const int w = 45, h = 6;
    guarded_image a(Y800, w, h), b(Y800, w, h);
    a.fill_random(12);
    for (int y = 0; y < h; ++y)
        std::memcpy(b.line(0, y), a.line(0, y), w);
    img_filter::c_smooth_2x2_y8(a.desc(), inplace_params{});
    img_filter::sse41_smooth_2x2_y8(b.desc(), inplace_params{});
    // From column j on, the SSE4.1 kernel has to match the portable one exactly. For w = 45 the
    // quotient 12 / 16 is 0, so j = 24; a width of 49 would give 40.
    const int j = 16 * ((w - 33) / 16) + 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The difference has a direction: rounding up twice can give one more than the exact
            // formula, never one less.
            const int d = int(b.line(0, y)[x]) - int(a.line(0, y)[x]);
            ASSERT_TRUE(d == 0 || (d == 1 && x < j)) << x << "," << y;
        }
}

} // namespace

namespace {

// Copies line by line because the two images may differ in pitch and start offset; padding is not
// touched. Both must have the same format and size.
void copy_all(guarded_image& dst, const guarded_image& src)
{
    for (int p = 0; p < src.plane_count(); ++p)
        for (int y = 0; y < src.lines(p); ++y)
            std::memcpy(dst.line(p, y), src.line(p, y), std::size_t(src.line_bytes(p)));
}

TEST(SlotKernelSweep, InPlaceKernelsIgnoreTheAlignmentOfTheirLines)
{
    inplace_params p = wb(1.3f, 0.9f, 2.2f, 1.1f);
    p.brightness = 0.1f;
    p.contrast = 0.4f;
    p.saturation = 1.7f;
    p.hue = 0.2f;
    for (const auto& set : {img_filter::c_function_set(), img_filter::sse41_function_set()}) {
        for (auto lookup : {set.whitebalance, set.brightness_contrast, set.saturation_hue}) {
            for (img::fourcc_t f : {RGGB, BG16, GBf0, Y800, Y16, YU8p, YUGp}) {
                for (int w : {16, 37}) {
                    // Not each kernel type serves each format, so a null result skips the
                    // combination instead of failing.
                    const auto kernel = lookup({f, w, 5, 0});
                    if (!kernel)
                        continue;
                    // Image b has 11 extra bytes per line and starts 3 bytes in, so its lines
                    // begin at changing, often odd addresses. Width 37 adds samples after the last
                    // full vector.
                    guarded_image a(f, w, 5), b(f, w, 5, 11, 3);
                    a.fill_random(std::uint32_t(w + f));
                    // Random bytes read as floats could be NaN or huge, so the float format gets
                    // values in steps of 0.1 instead. They are written with memcpy because lines
                    // are byte pointers.
                    if (f == GBf0) // samples in 0..1
                        for (int y = 0; y < 5; ++y)
                            for (int x = 0; x < w; ++x) {
                                const float v = float((x * 7 + y) % 11) / 10.0f;
                                std::memcpy(a.line(0, y) + 4 * x, &v, 4);
                            }
                    copy_all(b, a);
                    kernel(a.desc(), p);
                    kernel(b.desc(), p);
                    EXPECT_TRUE(a.guards_intact());
                    EXPECT_TRUE(b.guards_intact());
                    EXPECT_EQ(a.pixels(), b.pixels()) << img::fcc_to_name(f) << " " << w;
                }
            }
        }
    }
}

} // namespace

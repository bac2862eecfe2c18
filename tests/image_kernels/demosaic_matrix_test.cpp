/*
 * Tests the matrix demosaic kernels, portable and SSE4.1, by comparing their bytes with a scalar
 * reference. reference_image() gets its weights from make_step_color_matrix(), runs
 * reference_pixel() and convert() for each pixel and packs the values in the destination's layout.
 * The matrix_variant handed down selects the summation order and the rounding, so each variant has
 * its own exact expected bytes. Further tests cover the lookups, saturation, the difference
 * between the variants, stripes with neighbouring lines, and the guards of guarded_image itself.
 */
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/colour_params.h"
#include "image_pipeline/kernels/demosaic_matrix.h"

namespace {

using namespace img::fcc;
using img_filter::transform::transform_params;
using kernel_test::guarded_image;
using kernel_test::run_guarded;

// Selects the kernel lookup and also the reference arithmetic, since the variants differ in
// summation order, in conversion to integers and in chroma averaging.
enum class matrix_variant { portable, sse41 };

// --- Reference, written from the formulas -----------------------------------

// Sample phase (0 blue, 1 green on a blue line, 2 green on a red line, 3 red)
// of column x of line y for each Bayer order.
int phase_of(img::fourcc_t src, int x, int y)
{
    // colour of the 2x2 cell's four positions, top-left first: B=0, Gb=1, Gr=2, R=3
    int cell[4];
    if (src == BA81 || src == BG16) { const int c[4] = {0, 1, 2, 3}; std::memcpy(cell, c, sizeof c); }
    else if (src == GBRG || src == GB16) { const int c[4] = {1, 0, 3, 2}; std::memcpy(cell, c, sizeof c); }
    else if (src == GRBG || src == BA16) { const int c[4] = {2, 3, 0, 1}; std::memcpy(cell, c, sizeof c); }
    else { const int c[4] = {3, 2, 1, 0}; std::memcpy(cell, c, sizeof c); }
    return cell[(y & 1) * 2 + (x & 1)];
}

// Keeps a reference, so the image must outlive the view. at() takes the line first and the column
// second, the reverse of phase_of(), and does no bounds check of its own.
struct bayer_view {
    const guarded_image& img;
    bool wide;
    int at(int line, int x) const
    {
        const std::uint8_t* p = img.line(0, line);
        if (!wide)
            return p[x];
        // 16-bit samples are stored low byte first: the bytes 0x34, 0x12 give 0x1234.
        return p[2 * x] | (p[2 * x + 1] << 8);
    }
};

// Line used for line y + dy of an image of h lines without neighbours.
int source_line(int y, int dy, int h)
{
    const int want = y + dy;
    if (want >= 0 && want < h)
        return want;
    if (dy == 1 || dy == -1) // a missing near line: the near line on the other side
        return y - dy;
    return y; // a missing outer line: the centre line
}

struct rgb_out {
    float v[3];
};

// x must lie within 2 to width - 3, because samples two columns away are read; reference_image()
// clamps it before the call. Lines need no such care, as source_line() replaces those outside the
// image.
rgb_out reference_pixel(const bayer_view& src, const img_filter::site_kernels& k, img::fourcc_t fcc, int x, int y,
                        int h, matrix_variant var)
{
    const int u2 = source_line(y, -2, h), u1 = source_line(y, -1, h), d1 = source_line(y, 1, h),
              d2 = source_line(y, 2, h);
    // The filter is symmetric, so its 13 samples collapse into six sums with one weight each:
    // centre, near and outer horizontal, near vertical, diagonal, outer vertical. A sum is at most
    // 4 * 65535 = 262140, which a float holds exactly, so rounding only starts with the weights.
    const float t[6] = {
        float(src.at(y, x)),
        float(src.at(y, x - 1) + src.at(y, x + 1)),
        float(src.at(y, x - 2) + src.at(y, x + 2)),
        float(src.at(u1, x) + src.at(d1, x)),
        float((src.at(d1, x - 1) + src.at(d1, x + 1)) + (src.at(u1, x - 1) + src.at(u1, x + 1))),
        float(src.at(u2, x) + src.at(d2, x)),
    };
    const auto& site = k.sites[phase_of(fcc, x, y)];
    rgb_out out{};
    for (int r = 0; r < 3; ++r) {
        const float* w = site.taps[r];
        const float o = site.offsets[r];
        volatile float a, b, c; // keeps every step a separate single-precision operation
        // Float addition is not associative, so each branch adds in an order of its own.
        // Regrouping the terms can change the last bit and, close to a rounding boundary, an
        // output value that the tests compare exactly.
        if (var == matrix_variant::portable) {
            a = w[3] * t[3] + w[0] * t[0];
            b = w[5] * t[5] + o;
            c = (w[1] * t[1] + w[2] * t[2]) + w[4] * t[4];
            out.v[r] = (a + b) + c;
        } else {
            a = w[3] * t[3] + w[5] * t[5];
            b = w[0] * t[0] + w[2] * t[2];
            c = (w[1] * t[1] + o) + w[4] * t[4];
            out.v[r] = (a + b) + c;
        }
    }
    return out;
}

int convert(float v, int max, matrix_variant var)
{
    if (var == matrix_variant::portable) {
        // The negated test catches NaN as well as negative values, because v >= 0 is false for
        // NaN. What remains is truncated: 200.9 gives 200.
        if (!(v >= 0))
            return 0;
        if (v > float(max))
            return max;
        return int(v);
    }
    // NaN has to leave here: both comparisons below would be false for it, and converting it to
    // int is undefined.
    if (std::isnan(v))
        return 0;
    // Rounds to nearest, with ties to even in the default rounding mode: 200.9 gives 201 and 2.5
    // gives 2. The clamp comes afterwards, so 255.5 becomes 256 and then 255.
    const float r = std::nearbyint(v);
    return r < 0 ? 0 : (r > float(max) ? max : int(r));
}

// Reference output of a whole image in the destination's layout, as the
// kernel's pixels() would show it.
std::vector<std::uint8_t> reference_image(const guarded_image& src, img::fourcc_t dst_fcc,
                                          const transform_params& params, matrix_variant var)
{
    const auto& d = src.desc();
    const bool wide = d.fourcc == BG16 || d.fourcc == GB16 || d.fourcc == BA16 || d.fourcc == RG16;
    const int w = d.width, h = d.height;
    const int max = wide && dst_fcc != BGR4 ? 65535 : 255;
    img_filter::site_kernels k;
    // The weights come from the library's own function, so the comparison covers filtering,
    // conversion and layout. A change in the weights moves the reference and the kernels alike.
    img_filter::make_step_color_matrix(k, params, dst_fcc, wide ? 65535.0f : 255.0f);
    const bayer_view view{src, wide};

    // out[y][x][channel] before the edge columns are copied
    std::vector<int> px(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The two columns at each side repeat the nearest column that has a full window. At w
            // = 6, columns 0 to 2 all show the result of column 2, and columns 3 to 5 that of
            // column 3.
            const int cx = x < 2 ? 2 : (x > w - 3 ? w - 3 : x);
            const rgb_out o = reference_pixel(view, k, d.fourcc, cx, y, h, var);
            for (int c = 0; c < 3; ++c) {
                // A 16-bit source is clamped at 65535 first and then cut to its high byte without
                // rounding, so 51455 gives 200 in BGR4.
                int v = convert(o.v[c], wide ? 65535 : 255, var);
                if (wide && dst_fcc == BGR4)
                    v >>= 8;
                px[(std::size_t(y) * w + x) * 3 + c] = v;
            }
        }
    (void)max;

    std::vector<std::uint8_t> out;
    // Channel 0 is red or luma, 1 green or U, 2 blue or V. The packed formats below therefore
    // write 2, 1, 0 to put blue first.
    const auto at = [&](int x, int y, int c) { return px[(std::size_t(y) * w + x) * 3 + c]; };
    const auto put16 = [&](int v) { out.push_back(std::uint8_t(v)); out.push_back(std::uint8_t(v >> 8)); };
    if (dst_fcc == BGR3 || dst_fcc == BGR4) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                out.push_back(std::uint8_t(at(x, y, 2)));
                out.push_back(std::uint8_t(at(x, y, 1)));
                out.push_back(std::uint8_t(at(x, y, 0)));
                if (dst_fcc == BGR4)
                    out.push_back(255);
            }
    } else if (dst_fcc == RGB6) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                put16(at(x, y, 2));
                put16(at(x, y, 1));
                put16(at(x, y, 0));
                put16(65535);
            }
    } else if (dst_fcc == YU8p || dst_fcc == YUGp) {
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    if (dst_fcc == YU8p)
                        out.push_back(std::uint8_t(at(x, y, c)));
                    else
                        put16(at(x, y, c));
                }
    } else if (dst_fcc == YV12) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out.push_back(std::uint8_t(at(x, y, 0)));
        const int hw = w / 2;
        // Plane 1 holds V (channel 2), plane 2 U (channel 1).
        for (int channel : {2, 1}) {
            for (int cy = 0; cy < h / 2; ++cy) {
                std::vector<int> line(hw, -1);
                // Each chroma value averages a 2x2 block of values already converted to integers.
                // The first and last columns are left to the edge copy below.
                for (int c = 1; c <= hw - 2; ++c) {
                    const int sum = at(2 * c, 2 * cy, channel) + at(2 * c + 1, 2 * cy, channel)
                                  + at(2 * c, 2 * cy + 1, channel) + at(2 * c + 1, 2 * cy + 1, channel);
                    // The portable variant rounds to nearest and SSE4.1 truncates: a sum of 42
                    // gives 11 in one and 10 in the other.
                    line[c] = var == matrix_variant::portable ? (sum + 2) >> 2 : sum >> 2;
                }
                // A width of 6 gives hw = 3, where only the middle column was computed and fills
                // both sides. From hw = 4 on, the two columns at each end copy the third one in.
                // At hw = 4 the second assignment reads line[1], which the first has just set, so
                // the whole line equals line[2].
                if (hw < 4) {
                    line[0] = line[2] = line[1];
                } else {
                    line[0] = line[1] = line[2];
                    line[hw - 2] = line[hw - 1] = line[hw - 3];
                }
                for (int v : line)
                    out.push_back(std::uint8_t(v));
            }
        }
    }
    return out;
}

// --- Helpers ----------------------------------------------------------------

img_filter::transform_kernel find(matrix_variant var, img::img_type dst, img::img_type src)
{
    return var == matrix_variant::portable ? img_filter::c_find_demosaic_matrix_kernel(dst, src)
                                    : img_filter::sse41_find_demosaic_matrix_kernel(dst, src);
}

img::img_type type_of(img::fourcc_t f, int w, int h) { return {f, w, h, 0}; }

transform_params colourful_params()
{
    // Sets gains, matrix, contrast, brightness, saturation and hue at once, so the comparison
    // covers their combined effect. Gain 1 keeps its default.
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

// --- Lookups ----------------------------------------------------------------

struct lookup_case {
    const char* name;
    img::img_type dst;
    img::img_type src;
    bool portable;
    bool sse41;
};

// Several rows sit just on either side of a limit. The portable set starts at 6x4; SSE4.1 needs 20
// columns for 8-bit sources and 12 for 16-bit ones. The steps are of two, since odd sizes are
// refused anyway.
const lookup_case k_lookup_cases[] = {
    {"bgr3_from_rggb", type_of(BGR3, 640, 480), type_of(RGGB, 640, 480), true, true},
    {"yv12_from_ba81", type_of(YV12, 640, 480), type_of(BA81, 640, 480), true, true},
    {"rgb6_from_bg16", type_of(RGB6, 64, 8), type_of(BG16, 64, 8), true, true},
    {"bgr4_from_16bit_portable_only", type_of(BGR4, 64, 8), type_of(RG16, 64, 8), true, false},
    {"width_differs", type_of(BGR3, 642, 480), type_of(RGGB, 640, 480), false, false},
    {"height_differs", type_of(BGR3, 640, 482), type_of(RGGB, 640, 480), false, false},
    {"odd_width", type_of(BGR3, 641, 480), type_of(RGGB, 641, 480), false, false},
    {"odd_height", type_of(BGR3, 640, 481), type_of(RGGB, 640, 481), false, false},
    {"smallest", type_of(BGR3, 6, 4), type_of(RGGB, 6, 4), true, false},
    {"too_narrow", type_of(BGR3, 4, 4), type_of(RGGB, 4, 4), false, false},
    {"too_low", type_of(BGR3, 6, 2), type_of(RGGB, 6, 2), false, false},
    {"negative_size", type_of(BGR3, -6, -4), type_of(RGGB, -6, -4), false, false},
    {"sse41_8bit_needs_20", type_of(BGR3, 18, 4), type_of(RGGB, 18, 4), true, false},
    {"sse41_8bit_at_20", type_of(YU8p, 20, 4), type_of(GRBG, 20, 4), true, true},
    {"sse41_16bit_needs_12", type_of(YUGp, 10, 4), type_of(GB16, 10, 4), true, false},
    {"sse41_16bit_at_12", type_of(YUGp, 12, 4), type_of(GB16, 12, 4), true, true},
    {"16bit_to_bgr3", type_of(BGR3, 64, 8), type_of(BG16, 64, 8), false, false},
    {"8bit_to_rgb6", type_of(RGB6, 64, 8), type_of(RGGB, 64, 8), false, false},
    {"mono_source", type_of(BGR3, 64, 8), type_of(Y800, 64, 8), false, false},
    {"i420_destination", type_of(I420, 64, 8), type_of(RGGB, 64, 8), false, false},
};

class DemosaicLookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(DemosaicLookup, AnswersOnlyForServedPairs)
{
    const auto& c = GetParam();
    EXPECT_EQ(find(matrix_variant::portable, c.dst, c.src) != nullptr, c.portable);
    EXPECT_EQ(find(matrix_variant::sse41, c.dst, c.src) != nullptr, c.sse41);
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, DemosaicLookup, ::testing::ValuesIn(k_lookup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Results against the reference --------------------------------------------

struct result_case {
    const char* name;
    img::fourcc_t src;
    img::fourcc_t dst;
    int width;
    int height;
};

// The 8-bit rows narrower than 20 columns and the 16-bit to BGR4 row run only the portable kernel,
// as the SSE4.1 lookup gives null for them. The 20- and 12-column rows are the narrowest that run
// both.
const result_case k_result_cases[] = {
    {"rggb_bgr3_6x4", RGGB, BGR3, 6, 4},
    {"rggb_bgr3_20x6", RGGB, BGR3, 20, 6},
    {"ba81_bgr4_38x8", BA81, BGR4, 38, 8},
    {"gbrg_yu8p_34x6", GBRG, YU8p, 34, 6},
    {"grbg_bgr3_52x10", GRBG, BGR3, 52, 10},
    {"rggb_yv12_10x4", RGGB, YV12, 10, 4},
    {"rggb_yv12_6x4", RGGB, YV12, 6, 4},
    {"grbg_yv12_44x8", GRBG, YV12, 44, 8},
    {"bg16_rgb6_12x4", BG16, RGB6, 12, 4},
    {"gb16_rgb6_26x6", GB16, RGB6, 26, 6},
    {"ba16_yugp_22x8", BA16, YUGp, 22, 8},
    {"rg16_bgr4_14x6", RG16, BGR4, 14, 6},
};

class DemosaicResult : public ::testing::TestWithParam<result_case> {};

TEST_P(DemosaicResult, EachVariantEqualsTheReference)
{
    const auto& c = GetParam();
    guarded_image src(c.src, c.width, c.height, 3);
    src.fill_random(7);
    for (const transform_params& params : {transform_params{}, colourful_params()}) {
        for (matrix_variant var : {matrix_variant::portable, matrix_variant::sse41}) {
            const auto kernel = find(var, type_of(c.dst, c.width, c.height), type_of(c.src, c.width, c.height));
            if (!kernel)
                continue; // narrow images and 16-bit "BGR4" are the portable set's
            guarded_image dst(c.dst, c.width, c.height, 5);
            // A pixel byte that the kernel leaves unwritten stays 0xEE and so shows up in the
            // comparison wherever the reference holds another value.
            dst.fill(0xEE);
            run_guarded(kernel, dst, src, params);
            EXPECT_EQ(dst.pixels(), reference_image(src, c.dst, params, var))
                << (var == matrix_variant::portable ? "portable" : "sse41") << ", matrix " << int(params.color_matrix_enable);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DemosaicResult, ::testing::ValuesIn(k_result_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DemosaicVariants, Sse41ChannelsEqualPortableOrOneMore)
{
    const int w = 130, h = 12;
    guarded_image src(RGGB, w, h);
    src.fill_random(11);
    guarded_image c_dst(BGR3, w, h), sse_dst(BGR3, w, h);
    const transform_params params = colourful_params();
    run_guarded(img_filter::c_demosaic_matrix_bayer8, c_dst, src, params);
    run_guarded(img_filter::sse41_demosaic_matrix_bayer8, sse_dst, src, params);
    const auto a = c_dst.pixels(), b = sse_dst.pixels();
    ASSERT_EQ(a.size(), b.size());
    int raised = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // a[i] + 1 is computed as int, so a portable 255 allows only 255 here: an SSE4.1 value
        // that wrapped round to 0 would fail. The single step comes from truncating against
        // rounding, as when 99.7 gives 99 and 100.
        ASSERT_TRUE(b[i] == a[i] || b[i] == a[i] + 1) << "byte " << i << ": " << int(a[i]) << " vs " << int(b[i]);
        raised += b[i] != a[i];
    }
    EXPECT_GT(raised, 0); // rounding does differ somewhere on random data
}

TEST(DemosaicVariants, GreenSampleIsFilteredNotPassedThrough)
{
    // A single bright green sample among zeros: its own green output is 12/16
    // of it (times the neutral transform), not the sample itself.
    guarded_image src(RGGB, 20, 6);
    src.fill(0);
    src.line(0, 2)[9] = 160; // line 2 is an R G line: column 9 is green
    guarded_image dst(BGR3, 20, 6);
    run_guarded(img_filter::c_demosaic_matrix_bayer8, dst, src, transform_params{});
    const int g = dst.line(0, 2)[9 * 3 + 1];
    // 160 * 12 / 16 = 120; the margin of 1 allows for a float result just under 120 being
    // truncated to 119.
    EXPECT_NEAR(g, 120, 1);
    EXPECT_NE(g, 160);
}

TEST(DemosaicVariants, ResultsSaturateAtBothEndsAndNanGivesZero)
{
    struct end_case {
        const char* name;
        std::uint8_t fill;
        float brightness;
        float contrast;
        int expected;
    };
    // The first two cases push a flat image past either end of the range. In the third, a NaN
    // brightness makes the results NaN, and both kernels must turn these into 0.
    const end_case cases[] = {
        {"above_255", 200, 1.0f, 0.0f, 255},
        {"below_0", 50, -1.0f, -2.0f, 0},
        {"not_a_number", 100, std::nanf(""), 0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        guarded_image src(BA81, 24, 4);
        src.fill(c.fill);
        transform_params params;
        params.brightness = c.brightness;
        params.contrast = c.contrast;
        for (auto kernel : {img_filter::c_demosaic_matrix_bayer8, img_filter::sse41_demosaic_matrix_bayer8}) {
            guarded_image dst(BGR4, 24, 4);
            run_guarded(kernel, dst, src, params);
            // Only the three colour bytes are compared, because the fourth byte of BGR4 is 255
            // whatever the colour is.
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 24; ++x)
                    for (int ch = 0; ch < 3; ++ch)
                        ASSERT_EQ(dst.line(0, y)[x * 4 + ch], c.expected) << x << "," << y;
        }
    }
}

TEST(GuardedImage, CatchesAWriteAfterALine)
{
    guarded_image image(Y800, 5, 2, 3);
    EXPECT_TRUE(image.guards_intact());
#if defined(__SANITIZE_ADDRESS__)
    // A line has 5 bytes, so index 5 is the first one past it. EXPECT_DEATH runs the write in a
    // child process, which leaves this image unchanged.
    EXPECT_DEATH(image.line(0, 0)[5] = 0, "use-after-poison");
#endif
}

// The comparison that catches writes the sanitizer cannot see (vector
// stores, unsanitized builds): one changed byte anywhere in the guards,
// before, between or after the lines.
[[gnu::no_sanitize_address]] void flip(std::uint8_t* byte)
{
    *byte ^= 0xff;
}

TEST(GuardedImage, GuardComparisonFindsEveryChangedByte)
{
    guarded_image image(Y800, 5, 2, 3);
    // at is a byte offset from the start of the line. The pixels take bytes 0 to 4, so -1 and 5
    // are the guard bytes that touch them on either side.
    const struct {
        int line;
        std::ptrdiff_t at;
    } cases[] = {{0, -64}, {0, -1}, {0, 5}, {0, 23}, {1, 5}, {1, 40}};
    for (const auto& c : cases) {
        std::uint8_t* byte = image.line(0, c.line) + c.at;
        // Inverting all bits always changes the byte, whatever the guard holds, and the second
        // flip restores it. Each case thus starts with intact guards.
        flip(byte);
        EXPECT_FALSE(image.guards_intact()) << c.line << " " << c.at;
        flip(byte);
        EXPECT_TRUE(image.guards_intact()) << c.line << " " << c.at;
    }
}

// --- Stripes ------------------------------------------------------------------

img::img_descriptor stripe_of(const img::img_descriptor& whole, int first, int lines, std::uint32_t flags)
{
    img::img_descriptor s = whole;
    s.height = lines;
    s.flags = flags;
    for (int p = 0; p < 3; ++p) {
        if (!s.planes[p].data)
            continue;
        // The chroma planes of YV12 have half as many lines: first = 64 moves luma by 64 lines but
        // V and U by 32.
        const int line = p == 0 || whole.fourcc != YV12 ? first : first / 2;
        s.planes[p].data += std::ptrdiff_t(line) * s.planes[p].pitch;
    }
    return s;
}

struct matrix_stripe_case {
    const char* name;
    img::fourcc_t src;
    img::fourcc_t dst;
    matrix_variant var;
};

const matrix_stripe_case k_stripe_cases[] = {
    {"portable_bgr3", GBRG, BGR3, matrix_variant::portable},
    {"sse41_bgr3", GBRG, BGR3, matrix_variant::sse41},
    {"portable_yv12", RGGB, YV12, matrix_variant::portable},
    {"sse41_yv12", RGGB, YV12, matrix_variant::sse41},
    {"portable_rgb6", BG16, RGB6, matrix_variant::portable},
    {"sse41_yugp", BA16, YUGp, matrix_variant::sse41},
};

class DemosaicStripes : public ::testing::TestWithParam<matrix_stripe_case> {};

TEST_P(DemosaicStripes, StripesOf64And64And72LinesEqualTheWholeImage)
{
    const auto& c = GetParam();
    const int w = 40, h = 200;
    guarded_image src(c.src, w, h);
    src.fill_random(3);
    const auto kernel = find(c.var, type_of(c.dst, w, h), type_of(c.src, w, h));
    ASSERT_NE(kernel, nullptr);
    const transform_params params = colourful_params();

    guarded_image whole(c.dst, w, h);
    run_guarded(kernel, whole, src, params);

    guarded_image striped(c.dst, w, h);
    struct stripe { int first, lines; std::uint32_t flags; };
    // The stripes cover 64 + 64 + 72 = 200 lines. The flags follow their position: 2 for the
    // first, with lines only below it, 3 for the middle one, with lines on both sides, and 1 for
    // the last, with lines only above. The filter reaches two lines up and down, so without these
    // neighbours the lines at each seam would differ from the whole image.
    for (const stripe s : {stripe{0, 64, 2}, stripe{64, 64, 3}, stripe{128, 72, 1}})
        kernel(stripe_of(striped.desc(), s.first, s.lines, s.flags), stripe_of(src.desc(), s.first, s.lines, s.flags),
               params);
    // The kernel was called directly on the descriptors, so the guards of both images are checked
    // here.
    EXPECT_TRUE(striped.guards_intact());
    EXPECT_TRUE(src.guards_intact());
    EXPECT_EQ(striped.pixels(), whole.pixels());
}

INSTANTIATE_TEST_SUITE_P(Cases, DemosaicStripes, ::testing::ValuesIn(k_stripe_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

/*
 * Checks the tone-mapping kernels, the curve and tables they read, and the factors computed from a
 * frame. calc_tonemapping_factors measures an image, smooths its results across frames and builds
 * the curve in a tonemapping_state. An in-place kernel then maps a sample v to v / (T + v) x scale
 * + offset, with T taken from that curve. Both steps share the state, whose curve and tables are
 * rebuilt only when the factors or the kind of table change. Tests therefore make a fresh state
 * wherever smoothing history or cached tables would disturb the outcome.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "guarded_image.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/kernels/packed_layout.h"
#include "image_pipeline/kernels/tone_mapping.h"
#include "image_pipeline/kernels/tone_mapping_factors.h"

namespace {

using namespace img::fcc;
using img_filter::inplace_kernel;
using img_filter::tonemapping_factors;
using img_filter::tonemapping_kernel_params;
using img_filter::tonemapping_state;
using kernel_test::guarded_image;

constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();

// The work context starts with the tone-mapping state; the test's stand-in
// holds nothing else. Too large for the stack.
std::unique_ptr<tonemapping_state> make_state()
{
    return std::make_unique<tonemapping_state>();
}

// T has to match the image's sample size, since x is scaled by sizeof(T) and nothing here checks
// it against the format.
template <typename T>
T sample(const guarded_image& img, int x, int y)
{
    T v;
    std::memcpy(&v, img.line(0, y) + x * sizeof(T), sizeof v);
    return v;
}

template <typename T>
void set_sample(guarded_image& img, int x, int y, T v)
{
    std::memcpy(img.line(0, y) + x * sizeof(T), &v, sizeof v);
}

// Random samples over the format's whole range (floats in [0, 1]).
void fill_samples(guarded_image& img, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    const img::fourcc_t f = img.desc().fourcc;
    // Samples are drawn in row order from one generator, so the same seed, format and size give
    // the same image again; the thread test relies on this. Formats not named below are filled as
    // single bytes.
    for (int y = 0; y < img.desc().height; ++y)
        for (int x = 0; x < img.desc().width; ++x) {
            if (f == BGf0 || f == GBf0 || f == BAf0 || f == RGf0)
                set_sample<float>(img, x, y, std::uniform_real_distribution<float>(0.0f, 1.0f)(rng));
            else if (f == BG16 || f == GB16 || f == BA16 || f == RG16 || f == Y16)
                set_sample<std::uint16_t>(img, x, y, static_cast<std::uint16_t>(rng()));
            else
                set_sample<std::uint8_t>(img, x, y, static_cast<std::uint8_t>(rng()));
        }
}

// Holds everything a kernel call points to. params keeps the addresses of this object's own
// factors and scratch, so a copy would still refer to the original; build it in place and keep it
// alive through the call.
struct kernel_call {
    tonemapping_factors factors;
    std::vector<std::uint8_t> scratch;
    tonemapping_kernel_params params;

    // The extra byte gives scratch a valid address even for mono formats, which need 0 bytes, and
    // lets the short-scratch test raise scratch_bytes by one without leaving the allocation.
    kernel_call(tonemapping_state& state, const tonemapping_factors& f, std::uint64_t scratch_bytes)
        : factors(f), scratch(scratch_bytes + 1)
    {
        params.tonemapping_factors = &factors;
        params.work_context = &state;
        params.scratch = scratch.data();
        params.scratch_bytes = scratch_bytes;
    }
};

// Tone maps img in place with exactly the scratch its format asks for. A null kernel fails the
// assertion and returns from this helper only, so the calling test goes on with an unchanged
// image.
void run(inplace_kernel kernel, tonemapping_state& state, const tonemapping_factors& f, const guarded_image& img)
{
    ASSERT_NE(kernel, nullptr);
    kernel_call call(state, f, img_filter::tonemapping_scratch_size(img.desc()));
    kernel(img.desc(), call.params);
    EXPECT_TRUE(img.guards_intact());
}

// --- Lookups ---------------------------------------------------------------------

TEST(ToneMappingLookup, ServesItsFormatsAndSizes)
{
    struct row {
        img::fourcc_t fourcc;
        int w, h;
        inplace_kernel portable, sse41;
    };
    // Mono formats are served from 1x1 and Bayer formats from 2x2, because a Bayer sample needs a
    // neighbour in both directions. The SSE4.1 lookup also wants a width of at least 16 and covers
    // only 16-bit and float Bayer data, so null is a normal answer.
    const row rows[] = {
        {Y800, 1, 1, img_filter::tonemap_y8, nullptr},
        {Y800, 64, 64, img_filter::tonemap_y8, nullptr},
        {Y16, 1, 1, img_filter::tonemap_y16, nullptr},
        {RGGB, 2, 2, img_filter::tonemap_bayer8, nullptr},
        {BA81, 32, 8, img_filter::tonemap_bayer8, nullptr},
        {GBRG, 1, 8, nullptr, nullptr},
        {GRBG, 8, 1, nullptr, nullptr},
        {RG16, 15, 2, img_filter::tonemap_bayer16, nullptr},
        {BA16, 16, 2, img_filter::tonemap_bayer16, img_filter::sse41_tonemap_bayer16},
        {GB16, 16, 1, nullptr, nullptr},
        {BGf0, 15, 4, img_filter::tonemap_bayer_float, nullptr},
        {GBf0, 16, 4, img_filter::tonemap_bayer_float, img_filter::sse41_tonemap_bayer_float},
        {BG10, 16, 4, nullptr, nullptr},
        {BGR3, 16, 4, nullptr, nullptr},
        {Y12p, 16, 4, nullptr, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.fourcc << std::dec << " " << r.w << "x" << r.h);
        EXPECT_EQ(img_filter::c_tonemapping_lookup({r.fourcc, r.w, r.h, 0}), r.portable);
        EXPECT_EQ(img_filter::sse41_tonemapping_lookup({r.fourcc, r.w, r.h, 0}), r.sse41);
    }
}

TEST(ToneMappingLookup, ScratchIsTwoLinesForBayerAndNoneForMono)
{
    EXPECT_EQ(img_filter::tonemapping_scratch_size(img::img_type{Y800, 100, 10, 0}), 0u);
    EXPECT_EQ(img_filter::tonemapping_scratch_size(img::img_type{Y16, 100, 10, 0}), 0u);
    // Two lines of 101 samples at 1, 2 and 4 bytes each: 202, 404 and 808.
    EXPECT_EQ(img_filter::tonemapping_scratch_size(img::img_type{RGGB, 101, 10, 0}), 202u);
    EXPECT_EQ(img_filter::tonemapping_scratch_size(img::img_type{RG16, 101, 10, 0}), 404u);
    EXPECT_EQ(img_filter::tonemapping_scratch_size(img::img_type{RGf0, 101, 10, 0}), 808u);
}

// --- Curve and tables ------------------------------------------------------------

TEST(ToneMappingCurve, FollowsThePowerItApproximates)
{
    auto state = make_state();
    img_filter::tonemapping_curve& curve = state->curve;
    struct row {
        float intensity, key, g, mean;
    };
    // The rows cover the identity, a square root, a mix of local and global brightness, and a
    // negative intensity with g = 1, where j drops out and every entry is (0.25 x e^2)^0.3.
    for (const row r : {row{0, 1, 0, 0}, row{0, 0.5f, 0, 0}, row{1.5f, 0.8f, 0.3f, 0.4f}, row{-2, 0.3f, 1, 0.25f}}) {
        SCOPED_TRACE(testing::Message() << r.intensity << " " << r.key << " " << r.g << " " << r.mean);
        curve.build(r.intensity, r.key, r.g, r.mean);
        for (int j : {1, 7, 256, 4097, 32768, 65535, 65536}) {
            const double x = ((1.0 - r.g) / 65535.0 * j + r.g * r.mean) * std::exp(-double(r.intensity));
            const double expected = std::pow(x, double(r.key));
            EXPECT_NEAR(curve.entries[j], expected, expected * 2e-4) << j;
        }
        // Entry 0 repeats entry 1. With g = 0 the power at index 0 would be 0, and a black sample
        // in black surroundings would then divide 0 by 0.
        EXPECT_EQ(curve.entries[0], curve.entries[1]);
    }
    // The intensity is clamped to [-8, 8] again.
    curve.build(8, 0.7f, 0.2f, 0.3f);
    const std::vector<float> at8(curve.entries, curve.entries + 65537);
    curve.build(20, 0.7f, 0.2f, 0.3f);
    EXPECT_EQ(std::memcmp(at8.data(), curve.entries, at8.size() * sizeof(float)), 0);
}

TEST(ToneMappingCurve, Y8TableStretchesByTwoHundredFiftySix)
{
    auto state = make_state();
    struct row {
        float offset;
        int expected;
    };
    // With scale 0 every entry is the stretched value offset.
    for (const row r : {row{1.0f, 255}, row{0.5f, 128}, row{0.999f, 255}, row{0.25f, 64}, row{-0.1f, 0}, row{k_nan, 0},
                        row{1e30f, 255}}) {
        SCOPED_TRACE(r.offset);
        // The braces list intensity, global brightness, mean, key, scale and offset in that order.
        // An entry is offset x 256, truncated and clamped: 0.999 gives 255.7 and so 255, while 1.0
        // gives 256 and saturates.
        const std::uint8_t* table = state->curve.y8_table({0, 0, 0, 1, 0, r.offset});
        for (int i : {0, 1, 200, 255})
            EXPECT_EQ(table[i], r.expected) << i;
    }
    // A linear curve makes q about 0.501 for every non-zero sample.
    const std::uint8_t* table = state->curve.y8_table({0, 0, 0, 1, 1, 0});
    // Black stays 0 because the numerator is 0; elsewhere 0.501 x 256 is 128.3, truncated to 128.
    EXPECT_EQ(table[0], 0);
    for (int i : {1, 17, 128, 255})
        EXPECT_EQ(table[i], 128) << i;
}

TEST(ToneMappingCurve, Bayer8TableFoldsQuotientAndStretch)
{
    auto state = make_state();
    // Linear curve: T[256 j] is about j / 256, so q = v / (T + v) is about i / (i + j).
    const std::uint8_t* table = state->curve.bayer8_table({0, 0, 0, 1, 1, 0});
    struct row {
        int value, luminance, expected;
    };
    for (const row r : {row{0, 0, 0}, row{100, 100, 127}, row{200, 50, 204}, row{50, 200, 51}, row{255, 0, 255}}) {
        // The sample value selects a row of 256 entries and the luminance the column. Value 200
        // with luminance 50 gives 200 / 250 x 256 = 204.8; value 255 with luminance 0 divides by
        // hardly more than itself and gives 255.
        const int v = table[r.value * 256 + r.luminance];
        EXPECT_NEAR(v, r.expected, 1) << r.value << " " << r.luminance;
    }
}

// Worked values of the 16-bit results: with scale 0 each result is the
// offset x 65535, saturated; the portable variant truncates, the
// accelerated one rounds.
TEST(ToneMappingKernels, SixteenBitResultsSaturateAndRoundPerVariant)
{
    struct row {
        float offset; // the result is offset x 65535
        int portable, sse41;
    };
    // 0.5 x 65535 is 32767.5, which tells truncation from rounding, while 1000.25 gives 1000
    // either way. The product 3e9 does not fit a signed 32-bit integer and still has to saturate
    // at 65535.
    const row rows[] = {
        {70000.0f / 65535, 65535, 65535}, {3e9f / 65535, 65535, 65535}, {-5.0f / 65535, 0, 0},
        {0.5f, 32767, 32768}, {1000.25f / 65535, 1000, 1000}, {k_nan, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.offset);
        const tonemapping_factors f{0, 1, 0.5f, 1, 0, r.offset};
        for (auto [kernel, expected] : {std::pair{inplace_kernel{img_filter::tonemap_bayer16}, r.portable},
                                        std::pair{inplace_kernel{img_filter::sse41_tonemap_bayer16}, r.sse41}}) {
            auto state = make_state();
            // 17 columns are one more than sixteen, so the accelerated kernel also meets a
            // remainder. The random input must not show in the result, as scale is 0.
            guarded_image img(RG16, 17, 3);
            fill_samples(img, 5);
            run(kernel, *state, f, img);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 17; ++x)
                    ASSERT_EQ(sample<std::uint16_t>(img, x, y), expected) << x << "," << y;
        }
        // The "Y16 " table applies the same stretch.
        auto state = make_state();
        guarded_image mono(Y16, 5, 2);
        fill_samples(mono, 6);
        run(img_filter::tonemap_y16, *state, f, mono);
        EXPECT_EQ(sample<std::uint16_t>(mono, 3, 1), r.portable);
    }
}

TEST(ToneMappingKernels, Y16AndFloatFollowTheQuotient)
{
    // Global brightness 1 and mean 0.5 with key 1: a flat curve of about 0.5,
    // so a sample v maps to (v / (0.5 + v)) x scale + offset.
    const tonemapping_factors f{0, 1, 0.5f, 1, 1.5f, -0.25f};
    auto state = make_state();
    state->curve.ensure(f);
    // With brightness weight 1 the index drops out, so entries 1000 and 60000 must be identical,
    // not just close.
    const double t = state->curve.entries[1000];
    EXPECT_NEAR(t, 0.5, 1e-4);
    EXPECT_EQ(state->curve.entries[60000], t);
    // For example, v = 0.5 gives 0.5 x 1.5 - 0.25 = 0.5, v = 1 gives 0.75, and v = 0 gives -0.25,
    // clamped to 0.
    auto expected = [&](double v) { return std::clamp(v / (t + v) * 1.5 - 0.25, 0.0, 1.0); };

    guarded_image mono(Y16, 7, 3);
    fill_samples(mono, 1);
    std::vector<std::uint16_t> in;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x)
            in.push_back(sample<std::uint16_t>(mono, x, y));
    run(img_filter::tonemap_y16, *state, f, mono);
    for (int i = 0; i < 21; ++i)
        EXPECT_NEAR(sample<std::uint16_t>(mono, i % 7, i / 7), expected(in[i] / 65535.0) * 65535, 2.0) << i;

    // The flat curve makes the luminance irrelevant, so this loop tests the arithmetic alone; the
    // choice of neighbours has its own test below.
    for (inplace_kernel kernel : {img_filter::tonemap_bayer_float, img_filter::sse41_tonemap_bayer_float}) {
        guarded_image img(BAf0, 19, 3);
        fill_samples(img, 2);
        std::vector<float> before;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 19; ++x)
                before.push_back(sample<float>(img, x, y));
        run(kernel, *state, f, img);
        for (int i = 0; i < 57; ++i)
            EXPECT_NEAR(sample<float>(img, i % 19, i / 19), expected(before[i]), 2e-5) << i;
    }
}

// --- Neighbourhoods ----------------------------------------------------------------

// Independent statement of which three input samples enter the luminance.
struct neighbourhood {
    int right_x;
    // Row of the third sample: the one below or, on the last row, the one above.
    int line;
    int column;
};

// Away from the right edge, the sample, its right neighbour and the third sample cover all three
// colours: at (0, 0) of RGGB they are red, green at (1, 0) and blue at (1, 1). Width and height
// must be at least 2, since the last column and row turn back to w - 2 and h - 2.
neighbourhood neighbours_of(img::fourcc_t f, int x, int y, int w, int h, bool accelerated_float)
{
    const bool even_is_a = f == RGGB || f == BA81 || f == BG16 || f == RG16 || f == BGf0 || f == RGf0;
    const bool type_a = (y % 2 == 0) == even_is_a;
    neighbourhood n{x == w - 1 ? w - 2 : x + 1, y == h - 1 ? h - 2 : y + 1, 0};
    // On type-a rows the third sample sits in an odd column, on the other rows in an even one: for
    // x = 4 that is 5 or 4, for x = 5 it is 5 or 6.
    if (type_a)
        n.column = x % 2 == 0 ? x + 1 : x;
    else
        n.column = x % 2 == 0 ? x : x + 1;
    // The variants part only at the last column of an odd width. For w = 17 on a type-a row the
    // portable kernels read column 16, while the accelerated float kernel steps to 17, which is
    // outside, and turns back to 15.
    if (x == w - 1 && !accelerated_float)
        n.column = type_a ? w - 1 : w - 2;
    if (n.column == w)
        n.column = w - 2;
    return n;
}

template <typename T>
std::vector<T> samples_of(const guarded_image& img)
{
    std::vector<T> out;
    for (int y = 0; y < img.desc().height; ++y)
        for (int x = 0; x < img.desc().width; ++x)
            out.push_back(sample<T>(img, x, y));
    return out;
}

// A linear curve (key 1, brightness weight 0) makes every result depend
// strongly on the luminance, so a wrong neighbour shows.
constexpr tonemapping_factors k_linear{0, 0, 0, 1, 1, 0};

// Runs each kernel the lookups offer and recomputes every sample from a copy of the input saved
// before the run. The kernels work in place, so one that reads a neighbour it has already replaced
// fails here.
TEST(ToneMappingKernels, BayerNeighbourhoodsUseInputValues)
{
    struct size {
        int w, h;
    };
    // The sizes run from the smallest one served through 16x2, the least the accelerated kernels
    // accept, to odd dimensions and remainders of 1, 5 and 6 after sixteen columns.
    const size sizes[] = {{2, 2}, {3, 3}, {5, 4}, {16, 2}, {17, 5}, {22, 6}, {21, 7}};
    // The reference has its own state, so its curve and tables never come from the kernel under
    // test.
    auto reference_state = make_state();
    img_filter::tonemapping_curve& ref = reference_state->curve;
    const std::uint8_t* table8 = nullptr;
    for (img::fourcc_t f : {RGGB, BA81, GBRG, GRBG, RG16, BG16, GB16, BA16, RGf0, BGf0, GBf0, BAf0}) {
        for (const size s : sizes) {
            SCOPED_TRACE(testing::Message() << std::hex << f << std::dec << " " << s.w << "x" << s.h);
            const int bytes = img::get_fcc_info(f).bits_per_pixel / 8;
            std::vector<inplace_kernel> kernels{img_filter::c_tonemapping_lookup({f, s.w, s.h, 0})};
            if (auto k = img_filter::sse41_tonemapping_lookup({f, s.w, s.h, 0}))
                kernels.push_back(k);
            for (inplace_kernel kernel : kernels) {
                const bool accelerated = kernel != kernels[0];
                auto state = make_state();
                guarded_image img(f, s.w, s.h, 0, 3);
                fill_samples(img, static_cast<std::uint32_t>(s.w * 100 + s.h));
                const std::vector<std::uint8_t> raw = img.pixels();
                run(kernel, *state, k_linear, img);
                auto in = [&](int x, int y) -> const std::uint8_t* { return raw.data() + (y * s.w + x) * bytes; };
                for (int y = 0; y < s.h; ++y)
                    for (int x = 0; x < s.w; ++x) {
                        const neighbourhood n = neighbours_of(f, x, y, s.w, s.h, accelerated && bytes == 4);
                        if (bytes == 1) {
                            table8 = ref.bayer8_table(k_linear);
                            const int p = *in(x, y);
                            const int l = (p + *in(n.right_x, y) + *in(n.column, n.line)) / 3;
                            ASSERT_EQ(sample<std::uint8_t>(img, x, y), table8[p * 256 + l]) << x << "," << y;
                        } else if (bytes == 2) {
                            ref.ensure(k_linear);
                            std::uint16_t p, r, c;
                            std::memcpy(&p, in(x, y), 2);
                            std::memcpy(&r, in(n.right_x, y), 2);
                            std::memcpy(&c, in(n.column, n.line), 2);
                            const int sum = p + r + c;
                            // The accelerated kernel replaces the division by 3 with 2730 / 8192,
                            // which is slightly smaller. Three samples of 65535 give index 65519
                            // instead of 65535, so an exact division here would look up a
                            // different curve entry.
                            const int l = accelerated ? (sum * 2730) >> 13 : sum / 3;
                            const double v = p / 65535.0;
                            const double e = std::clamp(v / (ref.entries[l] + v) * 65535.0, 0.0, 65535.0);
                            ASSERT_NEAR(sample<std::uint16_t>(img, x, y), e, 1.0) << x << "," << y;
                        } else {
                            ref.ensure(k_linear);
                            float p, r, c;
                            std::memcpy(&p, in(x, y), 4);
                            std::memcpy(&r, in(n.right_x, y), 4);
                            std::memcpy(&c, in(n.column, n.line), 4);
                            // The sum in the variant's own order, in single precision.
                            const bool inner_odd = x % 2 == 1 && x != s.w - 1 && !accelerated;
                            // 21845 is 65535 / 3, so averaging and scaling to a curve index take
                            // one product; three samples of 1.0 give 65535. The order of the
                            // additions matters because single-precision sums round differently
                            // and could move the index by one.
                            const float l = (inner_odd ? (r + c) + p : (p + r) + c) * 21845.0f;
                            // The accelerated kernel rounds to the nearest index where the
                            // portable one truncates: 1000.7 becomes 1001 or 1000.
                            const int index = accelerated ? int(std::nearbyint(l)) : int(l);
                            const double e = std::clamp(p / (ref.entries[index] + double(p)), 0.0, 1.0);
                            ASSERT_NEAR(sample<float>(img, x, y), e, 2e-5) << x << "," << y;
                        }
                    }
            }
        }
    }
}

// A kernel has to compare scratch_bytes with its need before it writes anything, since one byte
// too few must leave the image untouched, not half mapped.
TEST(ToneMappingKernels, ScratchOneByteShortLeavesBayerImagesUnchanged)
{
    for (img::fourcc_t f : {RGGB, RG16, RGf0}) {
        for (int w : {4, 16}) {
            for (inplace_kernel kernel : {img_filter::c_tonemapping_lookup({f, w, 4, 0}),
                                          img_filter::sse41_tonemapping_lookup({f, w, 4, 0})}) {
                if (!kernel)
                    continue;
                auto state = make_state();
                guarded_image img(f, w, 4);
                fill_samples(img, 9);
                const auto before = img.pixels();
                // kernel_call allocates one byte more than it states, so the full size is really
                // there and only the stated size is short: for RGGB at width 4 it says 7 where 8
                // are needed.
                kernel_call call(*state, k_linear, img_filter::tonemapping_scratch_size(img.desc()) - 1);
                kernel(img.desc(), call.params);
                EXPECT_EQ(img.pixels(), before) << std::hex << f << std::dec << " " << w;
                call.params.scratch_bytes += 1;
                kernel(img.desc(), call.params);
                EXPECT_NE(img.pixels(), before) << "with enough scratch the image is tone mapped";
            }
        }
    }
}

// --- Rebuild rules -------------------------------------------------------------------

// Counts rebuilds without hooks: a marker written into the curve or the
// table storage survives a call unless that call rebuilt it.
struct rebuild_probe {
    tonemapping_state& state;
    // Both counters add up over the whole test and mark() does not reset them, so the expectations
    // below are running totals.
    int curve_builds = 0;
    int table_builds = 0;

    // Call before each run. -42 cannot come from the curve, whose entries are powers of
    // non-negative numbers; the XOR changes the table byte whatever it was, and the new value is
    // kept for count(). The state holds false values until the next rebuild, so do not check
    // kernel output in between.
    void mark()
    {
        state.curve.entries[12345] = -42.0f;
        state.curve.tables.bytes[100] ^= 0x5a;
        marked_byte = state.curve.tables.bytes[100];
    }
    // Call once after each run; a run adds at most one to each counter, however often it rebuilt.
    void count()
    {
        curve_builds += state.curve.entries[12345] != -42.0f;
        table_builds += state.curve.tables.bytes[100] != marked_byte;
    }

    std::uint8_t marked_byte = 0;
};

TEST(ToneMappingRebuilds, CurveOncePerFactorsTableWhenItsStorageWasTaken)
{
    auto state = make_state();
    const tonemapping_factors f{0.5f, 0.2f, 0.4f, 0.6f, 1.2f, -0.1f};
    guarded_image y8(Y800, 16, 4);
    guarded_image y16(Y16, 16, 4);
    rebuild_probe probe{*state};

    // First frame builds both; the same factors on the next frames build nothing.
    run(img_filter::tonemap_y8, *state, f, y8);
    EXPECT_EQ(state->curve.built_tables, img_filter::tonemapping_curve::y8_built);
    for (int frame = 0; frame < 3; ++frame) {
        probe.mark();
        run(img_filter::tonemap_y8, *state, f, y8);
        probe.count();
    }
    EXPECT_EQ(probe.curve_builds, 0);
    EXPECT_EQ(probe.table_builds, 0);

    // Alternating "Y800" and "Y16 ": the table every frame, the curve never.
    for (int frame = 0; frame < 4; ++frame) {
        probe.mark();
        // Even frames run the 16-bit kernel. The storage still holds the 8-bit table from the loop
        // above, so the very first frame already has to replace it, which makes four builds in
        // four frames.
        run(frame % 2 ? img_filter::tonemap_y8 : img_filter::tonemap_y16, *state, f, frame % 2 ? y8 : y16);
        probe.count();
    }
    EXPECT_EQ(probe.curve_builds, 0);
    EXPECT_EQ(probe.table_builds, 4);

    // New factors: curve and table once, then neither.
    tonemapping_factors g = f;
    g.key = 0.61f;
    for (int frame = 0; frame < 2; ++frame) {
        probe.mark();
        run(img_filter::tonemap_y8, *state, g, y8);
        probe.count();
    }
    EXPECT_EQ(probe.curve_builds, 1);
    EXPECT_EQ(probe.table_builds, 5);

    // A new scale or offset keeps the curve, but the table folds them in and
    // must follow.
    for (float scale : {2.0f, 2.0f, 0.5f}) {
        // 2 differs from 1.2 and 0.5 from 2, while the repeated 2 changes nothing: two more
        // builds, 5 + 2 = 7.
        g.scale = scale;
        probe.mark();
        run(img_filter::tonemap_y8, *state, g, y8);
        probe.count();
    }
    EXPECT_EQ(probe.curve_builds, 1);
    EXPECT_EQ(probe.table_builds, 7);
}

TEST(ToneMappingRebuilds, FactorComputationBuildsTheCurveTheKernelThenReuses)
{
    auto state = make_state();
    guarded_image img(RG16, 40, 20);
    fill_samples(img, 4);
    tonemapping_factors f;
    // This call leaves the curve built for the key it returns, which built_for[3] records, but
    // builds no table.
    img_filter::calc_tonemapping_factors(f, img.desc(), *state, 1.0f, 0.3f);
    ASSERT_GT(f.key, 0.0f);
    ASSERT_GT(f.scale, 0.0f);
    EXPECT_EQ(state->curve.built_for[3], f.key);
    EXPECT_EQ(state->curve.built_tables, 0u);
    rebuild_probe probe{*state};
    probe.mark();
    run(img_filter::tonemap_bayer16, *state, f, img);
    probe.count();
    EXPECT_EQ(probe.curve_builds, 0);
}

// --- Factors ------------------------------------------------------------------------

guarded_image& fill_y800(guarded_image& img, std::uint8_t base, int spread)
{
    // Values lie between base and base + spread, so that sum has to stay below 256 or the cast
    // wraps.
    for (int y = 0; y < img.desc().height; ++y)
        for (int x = 0; x < img.desc().width; ++x)
            img.line(0, y)[x] = static_cast<std::uint8_t>(base + (x * 7 + y * 13) % (spread + 1));
    return img;
}

TEST(ToneMappingFactors, TooSmallOrFlatFramesGiveTheZeroRecord)
{
    auto state = make_state();
    tonemapping_factors f{1, 1, 1, 1, 1, 1};
    // Each image fails for one reason: too few lines, too few columns, no contrast, or a format
    // the function does not serve.
    guarded_image three_lines(Y800, 64, 3), four_columns(Y800, 4, 64), flat(Y800, 64, 64), unknown(BGR3, 64, 64);
    fill_y800(three_lines, 0, 200);
    fill_y800(four_columns, 0, 200);
    flat.fill(77);
    unknown.fill_random(3);
    for (const guarded_image* img : {&three_lines, &four_columns, &flat, &unknown}) {
        f = {1, 1, 1, 1, 1, 1};
        img_filter::calc_tonemapping_factors(f, img->desc(), *state, 1, 0.5f);
        EXPECT_EQ(f.key, 0.0f);
        EXPECT_EQ(f.scale, 0.0f);
        EXPECT_EQ(f.intensity, 0.0f);
        EXPECT_TRUE(img->guards_intact());
    }
    // None of them touched the smoothers.
    EXPECT_EQ(state->key_smoother.count, 0);
    EXPECT_EQ(state->high_smoother.count, 0);
}

TEST(ToneMappingFactors, ClampsIntensityAndBrightness)
{
    struct row {
        float intensity, g, expected_intensity, expected_g;
    };
    // Intensity is limited to [-8, 8] and brightness to [0, 1], and NaN ends at the upper limit of
    // both.
    for (const row r : {row{20, 1.5f, 8, 1}, row{-20, -0.5f, -8, 0}, row{k_nan, k_nan, 8, 1}, row{2.5f, 0.25f, 2.5f, 0.25f}}) {
        auto state = make_state();
        guarded_image img(Y800, 64, 64);
        fill_y800(img, 10, 200);
        tonemapping_factors f;
        img_filter::calc_tonemapping_factors(f, img.desc(), *state, r.intensity, r.g);
        EXPECT_EQ(state->curve.built_for[0], r.expected_intensity);
        EXPECT_EQ(state->curve.built_for[1], r.expected_g);
        // A zero record would hold intensity 0 whatever the clamp did, so it is ruled out first.
        ASSERT_NE(f.scale, 0.0f);
        EXPECT_EQ(f.intensity, r.expected_intensity);
        EXPECT_EQ(f.global_brightness, r.expected_g);
    }
}

TEST(ToneMappingFactors, KeyIsSmoothedAcrossFramesAndZeroFramesAreNoUpdate)
{
    auto state = make_state();
    guarded_image dark(Y800, 64, 64), bright(Y800, 64, 64), flat(Y800, 64, 64);
    fill_y800(dark, 0, 40);
    for (int y = 0; y < 64; ++y) // grid minimum 0: key 0.3
        std::memset(dark.line(0, y), 0, 8);
    fill_y800(bright, 60, 190); // a different key
    flat.fill(9);

    tonemapping_factors first, second, none;
    img_filter::calc_tonemapping_factors(first, dark.desc(), *state, 0, 0);
    EXPECT_FLOAT_EQ(first.key, 0.3f) << "the first key is taken unsmoothed";
    // A frame without a usable result must leave the history alone, or a single flat frame would
    // pull the key towards 0.
    img_filter::calc_tonemapping_factors(none, flat.desc(), *state, 0, 0);
    EXPECT_EQ(none.key, 0.0f);
    EXPECT_EQ(state->key_smoother.count, 1);

    // The bright frame's own key, measured from a fresh state.
    auto fresh = make_state();
    tonemapping_factors alone;
    img_filter::calc_tonemapping_factors(alone, bright.desc(), *fresh, 0, 0);
    ASSERT_GT(std::abs(alone.key - 0.3f), 0.01f);

    img_filter::calc_tonemapping_factors(second, bright.desc(), *state, 0, 0);
    // The old key keeps a weight of 0.8: a new key of 0.5, say, would move the result from 0.3 to
    // 0.34.
    EXPECT_FLOAT_EQ(second.key, 0.8f * 0.3f + 0.2f * alone.key);

    // reset() starts afresh.
    state->reset();
    img_filter::calc_tonemapping_factors(second, bright.desc(), *state, 0, 0);
    EXPECT_EQ(second.key, alone.key);
    EXPECT_EQ(state->key_smoother.count, 1);
}

TEST(ToneMappingFactors, SmootherFollowsRawInputsThenTheMedian)
{
    img_filter::tonemapping_smoother s;
    EXPECT_EQ(s.update(10.0f), 10.0f);
    EXPECT_FLOAT_EQ(s.update(20.0f), 12.0f);
    float expected = 12.0f;
    // These are updates 3 to 21, which fill the history and still follow the raw input. The
    // comparison is exact, so the order of operations in the expression matters.
    for (int i = 2; i < 21; ++i) {
        const float x = static_cast<float>(i % 5);
        expected = (x - expected) * 0.2f + expected;
        EXPECT_EQ(s.update(x), expected) << i;
    }
    EXPECT_EQ(s.count, 21);
    // 22nd update: 10 leaves, 100 arrives; inputs now 20, 2, 3, 4, 0, 1, ...
    // whose median (the 11th smallest of 21) is 2.
    const float before = s.value;
    // From here on the median replaces the raw input, so the outlier 100 enters the history
    // without pulling the value up.
    EXPECT_EQ(s.update(100.0f), (2.0f - before) * 0.2f + before);
    // Once full, the history shifts down: the oldest input is at index 0, the newest at 20, and
    // count stays at 21.
    EXPECT_EQ(s.history[20], 100.0f);
    EXPECT_EQ(s.history[0], 20.0f);
    EXPECT_EQ(s.count, 21);
}

TEST(ToneMappingFactors, HighIsSmoothedBeforeLowAndAnEmptyRangeGivesZero)
{
    auto state = make_state();
    guarded_image img(Y800, 64, 64);
    fill_y800(img, 10, 200);
    tonemapping_factors f;
    img_filter::calc_tonemapping_factors(f, img.desc(), *state, 0, 0.5f);
    ASSERT_GT(f.scale, 0.0f);
    const float h = state->high_smoother.value;
    const float l = state->low_smoother.value;
    // Scale and offset map low to 0 and high to 1. With l = 0.3 and h = 0.8 they are 2 and -0.6,
    // so 0.3 becomes 0 and 0.8 becomes 1.
    EXPECT_FLOAT_EQ(f.scale, 1.0f / (h - l));
    EXPECT_FLOAT_EQ(f.offset, l / (l - h));

    // A smoothed maximum held far below the minimum: the all-zero record.
    state->high_smoother.value = -10.0f;
    // A count of 1 marks the value as history, so the next update moves -10 by only a fifth of the
    // distance: a measured maximum of 1 gives -7.8, still below the minimum. With count 0 the
    // measured value would replace it.
    state->high_smoother.count = 1;
    img_filter::calc_tonemapping_factors(f, img.desc(), *state, 0, 0.5f);
    EXPECT_EQ(f.scale, 0.0f);
    EXPECT_EQ(f.key, 0.0f);
    EXPECT_EQ(state->high_smoother.count, 2) << "both smoothers were still updated";
    EXPECT_EQ(state->low_smoother.count, 2);
}

TEST(ToneMappingFactors, PackedFormatsReadTheirSamplesInTheTopBits)
{
    struct row {
        img::fourcc_t fourcc;
        img_filter::packed_layout layout;
        std::uint16_t full_scale;
        float top_bits; // full scale placed in the top bits of 16
    };
    // Ten bits move up by six and twelve by four: 1023 x 64 = 65472 and 4095 x 16 = 65520.
    const row rows[] = {
        {Y10p, img_filter::packed_layout::mono10p, 1023, 65472},
        {Y10P, img_filter::packed_layout::raw10, 1023, 65472},
        {Y12p, img_filter::packed_layout::mono12p, 4095, 65520},
        {Y12P, img_filter::packed_layout::mono12packed, 4095, 65520},
        {Y1DP, img_filter::packed_layout::raw12, 4095, 65520},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.fourcc);
        // Columns 0..7 full scale, 8..15 zero: grid points x = 2 read full
        // scale, x = 10 zero, so the mean is half the full-scale sample.
        const int w = 16, h = 12;
        guarded_image img(r.fourcc, w, h);
        const int sites = img_filter::sites_per_group(r.layout);
        const int bytes = img_filter::bytes_per_group(r.layout);
        // Packs whole groups, so the width has to be a multiple of the sites in a group or the
        // last columns would stay unwritten.
        for (int y = 0; y < h; ++y)
            for (int g = 0; g < w / sites; ++g) {
                std::uint16_t values[4] = {};
                for (int i = 0; i < sites; ++i)
                    values[i] = g * sites + i < 8 ? r.full_scale : 0;
                img_filter::pack_group(r.layout, values, img.line(0, y) + g * bytes);
            }
        auto state = make_state();
        tonemapping_factors f;
        img_filter::calc_tonemapping_factors(f, img.desc(), *state, 0, 0);
        // For 12 bits the mean is 65520 / 65535 / 2, about 0.49989; samples left in the low bits
        // would give about 0.031.
        EXPECT_FLOAT_EQ(f.mean, r.top_bits / 65535.0f / 2.0f);
        EXPECT_FLOAT_EQ(f.key, 0.3f); // grid minimum 0
        EXPECT_GT(f.scale, 0.0f);
    }
}

TEST(ToneMappingFactors, LogTableHoldsItsValues)
{
    const float* log = img_filter::tonemapping_log_table();
    // The table holds the natural logarithm of i x 1.5259022e-5 + 2.3e-5, where the factor is 1 /
    // 65535. The addend keeps index 0 finite, at ln(2.3e-5).
    EXPECT_NEAR(log[0], -10.680016f, 1e-5f);
    EXPECT_FLOAT_EQ(log[65535], std::log(65535 * 1.5259022e-5f + 2.3e-5f));
    EXPECT_EQ(log, img_filter::tonemapping_log_table());
}

// The maths library's logf, called now: the volatile argument keeps the
// compiler from evaluating it itself, correctly rounded, at build time.
float runtime_logf(float x)
{
    volatile float argument = x;
    return std::log(static_cast<float>(argument));
}

TEST(ToneMappingFactors, LogTableIsTheLibraryLogarithmBitForBit)
{
    const float* log = img_filter::tonemapping_log_table();
    int differing = 0;
    int first = -1;
    for (int i = 0; i < 65536; ++i) {
        // Storing the product in a volatile rounds it to single precision before the addition and
        // keeps the compiler from fusing both into one multiply-add, which could change the last
        // bit.
        volatile float product = static_cast<float>(i) * 1.5259022e-5f;
        const float expected = runtime_logf(product + 2.3e-5f);
        // Bits are compared, not values. differing++ runs only on a mismatch, so first keeps the
        // lowest differing index and stays -1 when there is none.
        if (std::memcmp(&expected, &log[i], sizeof expected) != 0 && differing++ == 0)
            first = i;
    }
    EXPECT_EQ(differing, 0) << "first at index " << first;
}

void compute_factors_from_8_threads()
{
    std::vector<tonemapping_factors> results(8);
    {
        // jthread joins on destruction, so closing this block waits for all eight threads before
        // the results are read. Each thread writes only its own element and needs no lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&results, i] {
                auto state = make_state();
                guarded_image img(Y16, 48, 48);
                fill_samples(img, 77);
                img_filter::calc_tonemapping_factors(results[i], img.desc(), *state, 1, 0.5f);
            });
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(std::memcmp(&results[i], &results[0], sizeof results[0]), 0) << i;
    EXPECT_GT(results[0].scale, 0.0f);
}

// Earlier tests in the same process may already have built the table, so the race for its first
// use needs a process of its own. There the threads do the work and the test returns; the ordinary
// run only starts that process.
TEST(ToneMappingFactors, LogTableIsBuiltOnceWhenFirstUsedFromSeveralThreads)
{
    if (kernel_test::in_fresh_process()) {
        compute_factors_from_8_threads();
        return;
    }
    kernel_test::run_in_fresh_process();
}

} // namespace

/*
 * Pins down how a pipe_params record is read: which values mean "do nothing", which settings make
 * the predicates report work, and what the clamping helpers hand on. Each case starts from a
 * default record and changes only what it needs, so the predicate table relies on the defaults
 * being neutral. The record itself may hold out-of-range or NaN values, since clamping happens in
 * the helpers that read it.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "image_pipeline/pipe/pipe_params.h"

namespace {

using img_pipe::pipe_params;

// NaN compares unequal to every number, so a plain "differs from neutral" check would count it as
// a setting.
constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();

TEST(PipeParams, DefaultRecordHoldsTheNeutralValues)
{
    const pipe_params p;
    EXPECT_EQ(p.feature_mask, 0);
    EXPECT_EQ(p.max_concurrency, 0);
    EXPECT_EQ(p.allow_raw_copy, 1);
    EXPECT_EQ(p.use_matrix_demosaic, 0);
    EXPECT_EQ(p.color_matrix_enable, 0);
    // Both values are exact in binary, so exact comparison is sound. Each row sums to 1 (1.40625 -
    // 2 x 0.203125), which keeps grey pixels grey.
    const float diagonal = 1.40625f, off = -0.203125f;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(p.color_matrix[r * 3 + c], r == c ? diagonal : off) << r << "," << c;
    EXPECT_EQ(p.white_balance_enable, 0);
    for (const float gain : p.white_balance_gains)
        EXPECT_EQ(gain, 1.0f);
    EXPECT_EQ(p.saturation, 1.0f);
    EXPECT_EQ(p.hue, 0.0f);
    EXPECT_EQ(p.brightness, 0);
    EXPECT_EQ(p.contrast, 0);
    EXPECT_EQ(p.sharpness, 0);
    EXPECT_EQ(p.denoise, 0);
    EXPECT_EQ(p.gamma, 1.0f);
    EXPECT_EQ(p.tonemapping_enable, 0);
    EXPECT_EQ(p.tonemapping_fixed_factors, 0);
    EXPECT_EQ(p.tonemapping_intensity, 1.0f);
    EXPECT_EQ(p.tonemapping_global_brightness, 0.0f);
    for (const float factor : p.tonemapping_factors)
        EXPECT_EQ(factor, 0.0f);
    EXPECT_EQ(p.smooth_2x2 + p.empia_fix + p.q518_pixelfix + p.bayer_green_smooth, 0);
    EXPECT_EQ(p.polarization_mode, 0);
    EXPECT_EQ(p.pwl_gain_db, 0.0f);
}

// One change to a neutral record and the answer expected from each of the four predicates; the
// changes are functions because the fields differ in type.
struct predicate_case {
    std::string name;
    std::function<void(pipe_params&)> change;
    bool colour;
    bool filtering;
    bool gamma;
    bool mono;
};

// Only brightness, contrast and gamma count both for a colour or gamma predicate and for mono;
// saturation and hue need colour, and sharpness and denoise belong to filtering alone. White
// balance by itself triggers none of the four.
TEST(PipeParams, PredicatesAnswerForEachSetting)
{
    const predicate_case cases[] = {
        {"neutral", [](pipe_params&) {}, false, false, false, false},
        {"saturation", [](pipe_params& p) { p.saturation = 0.5f; }, true, false, false, false},
        {"saturation NaN", [](pipe_params& p) { p.saturation = k_nan; }, false, false, false, false},
        {"hue", [](pipe_params& p) { p.hue = -0.25f; }, true, false, false, false},
        {"brightness", [](pipe_params& p) { p.brightness = -3; }, true, false, false, true},
        {"contrast", [](pipe_params& p) { p.contrast = 10; }, true, false, false, true},
        {"sharpness", [](pipe_params& p) { p.sharpness = 1; }, false, true, false, false},
        {"denoise", [](pipe_params& p) { p.denoise = 2; }, false, true, false, false},
        {"gamma", [](pipe_params& p) { p.gamma = 0.8f; }, false, false, true, true},
        {"gamma NaN", [](pipe_params& p) { p.gamma = k_nan; }, false, false, false, false},
        {"smooth 2x2", [](pipe_params& p) { p.smooth_2x2 = 1; }, false, false, false, true},
        {"empia fix", [](pipe_params& p) { p.empia_fix = 1; }, false, false, false, true},
        {"pixel fix", [](pipe_params& p) { p.q518_pixelfix = 1; }, false, false, false, true},
        {"tone mapping", [](pipe_params& p) { p.tonemapping_enable = 1; }, false, false, false, true},
        {"white balance only", [](pipe_params& p) { p.white_balance_enable = 1; }, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipe_params p;
        // A fresh record for each case keeps one setting from leaking into the next answer.
        c.change(p);
        EXPECT_EQ(img_pipe::colour_adjustment_requested(p), c.colour);
        EXPECT_EQ(img_pipe::filtering_requested(p), c.filtering);
        EXPECT_EQ(img_pipe::gamma_requested(p), c.gamma);
        EXPECT_EQ(p.has_mono_adjustments(), c.mono);
    }
}

// Both integers are clamped first and then divided by 256: brightness to 0..255, contrast to
// -64..255.
TEST(PipeParams, PlaneAdjustmentsClampAsTheMonoAndYuvOperationsTakeThem)
{
    struct plane_case {
        std::int32_t brightness;
        std::int32_t contrast;
        float expected_brightness;
        float expected_contrast;
    };
    // Contrast -65 stops at -64, giving -0.25, while brightness -5 stops at 0. A value of 300
    // stops at 255, so the result stays just below 1.
    const plane_case cases[] = {
        {0, 0, 0.0f, 0.0f},       {-5, -65, 0.0f, -0.25f},      {64, -64, 0.25f, -0.25f},
        {300, 300, 255.0f / 256.0f, 255.0f / 256.0f}, {128, 64, 0.5f, 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.brightness << " " << c.contrast);
        pipe_params p;
        p.brightness = c.brightness;
        p.contrast = c.contrast;
        EXPECT_EQ(img_pipe::plane_brightness(p), c.expected_brightness);
        EXPECT_EQ(img_pipe::plane_contrast(p), c.expected_contrast);
    }
}

TEST(PipeParams, SaturationHueAndGainsAreClampedWhereUsed)
{
    pipe_params p;
    p.saturation = 9.0f;
    p.hue = -3.0f;
    EXPECT_EQ(img_pipe::plane_saturation(p), 4.0f);
    EXPECT_EQ(img_pipe::plane_hue(p), -1.0f);
    // NaN falls back to the neutral value, 1 for saturation and 0 for hue, not to a limit of the
    // range. This agrees with the predicates, which do not report NaN saturation as a request.
    p.saturation = k_nan;
    p.hue = k_nan;
    EXPECT_EQ(img_pipe::plane_saturation(p), 1.0f);
    EXPECT_EQ(img_pipe::plane_hue(p), 0.0f);

    p.white_balance_enable = 1;
    // One gain for each outcome: above the limit of 4, unchanged, below 0, and NaN. Unlike
    // saturation, a NaN gain ends at 0 rather than at its neutral 1.
    const float gains[4] = {7.5f, 1.0f, -1.0f, k_nan};
    std::copy(std::begin(gains), std::end(gains), p.white_balance_gains);
    const auto clamped = img_pipe::clamped_white_balance(p);
    EXPECT_EQ(clamped.enable, 1);
    EXPECT_EQ(clamped.gains[0], 4.0f);
    EXPECT_EQ(clamped.gains[1], 1.0f);
    EXPECT_EQ(clamped.gains[2], 0.0f);
    EXPECT_EQ(clamped.gains[3], 0.0f);
}

} // namespace

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/auto/exposure_regulator.h"
#include "image_pipeline/auto/temperature_white_balance.h"
#include "image_pipeline/auto/white_balance.h"
#include "image_pipeline/img/fourcc.h"
#include "support/value_reversals.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

constexpr std::int64_t k_ms = 1000000;

// An RGGB frame of one grey level per channel.
void fill_auto_rggb(const guarded_image& image, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    for (int y = 0; y < image.desc().height; ++y)
        for (int x = 0; x < image.desc().width; ++x)
            image.line(0, y)[x] = (y & 1) ? ((x & 1) ? b : g) : ((x & 1) ? g : r);
}

class AutoPass : public testing::Test {
protected:
    auto_alg::auto_state_ptr m_state{auto_alg::create_auto_state({2, 5, 100000})};
    auto_alg::auto_params m_params = exposure_params();
    auto_alg::auto_result m_result;

    static auto_alg::auto_params exposure_params()
    {
        auto_alg::auto_params p;
        p.exposure_auto = 1;
        p.exposure_min = 10;
        p.exposure_max = 100000;
        p.exposure = 1000;
        p.exposure_granularity = 1;
        p.reference = 128;
        p.gain_in_db = 1;
        p.gain_db_per_doubling = 6.0f;
        p.wb_gains[0] = p.wb_gains[1] = p.wb_gains[2] = 1.0f;
        return p;
    }

    void run(const guarded_image& image, std::int64_t frame, std::int64_t time_ns)
    {
        m_params.frame_number = frame;
        m_params.time_ns = time_ns;
        auto_alg::auto_pass(m_result, *m_state, image.desc(), m_params);
    }
};

TEST_F(AutoPass, ScheduleSkipsTheSecondOfConsecutiveFrames)
{
    guarded_image image(RGGB, 64, 64);
    fill_auto_rggb(image, 100, 100, 100);
    const bool expected[] = {true, false, true, false, true};
    for (int i = 0; i < 5; ++i) {
        run(image, 1 + i, (1 + i) * k_ms);
        EXPECT_EQ(m_result.brightness >= 0.0f, expected[i]) << "frame " << 1 + i;
    }
}

TEST_F(AutoPass, ScheduleWaitsForTimeOrFrameCount)
{
    guarded_image image(RGGB, 64, 64);
    fill_auto_rggb(image, 100, 100, 100);
    run(image, 1, 10 * k_ms);
    // Two frames later but within 0.1 ms: waits until more than 5 frames passed.
    run(image, 3, 10 * k_ms + 50000);
    EXPECT_FLOAT_EQ(m_result.brightness, -1.0f);
    run(image, 7, 10 * k_ms + 60000);
    EXPECT_GE(m_result.brightness, 0.0f);
}

TEST_F(AutoPass, UnsampledFormatChangesNothing)
{
    guarded_image image(YUY2, 64, 64);
    image.fill(10);
    run(image, 1, k_ms);
    EXPECT_FLOAT_EQ(m_result.brightness, -1.0f);
    EXPECT_EQ(m_result.exposure_changed, 0);
}

TEST_F(AutoPass, DarkFrameRaisesTheExposure)
{
    guarded_image image(RGGB, 64, 64);
    fill_auto_rggb(image, 20, 20, 20);
    run(image, 1, k_ms);
    ASSERT_EQ(m_result.exposure_changed, 1);
    EXPECT_GT(m_result.exposure, 1000);
    EXPECT_EQ(m_result.gain_changed, 0);
}

// 6 of the 30 grid rows of a 64 x 155 Y800 frame are white, the rest 100:
// 20 % clipped, brightness (6 x 255 + 24 x 100) / 30 / 255 = reference 131.
TEST_F(AutoPass, HighlightReductionLowersTheTargetWithHysteresis)
{
    guarded_image image(Y800, 64, 155);
    image.fill(100);
    for (int row = 5; row <= 30; row += 5)
        std::memset(image.line(0, row), 255, 64);
    m_params.reference = 131;
    m_params.highlight_reduction = 1;
    // Working reference 124, 120: the applied one stays at 128, in the band.
    run(image, 1, 1 * k_ms);
    EXPECT_EQ(m_result.exposure_changed, 0);
    run(image, 3, 2 * k_ms);
    EXPECT_EQ(m_result.exposure_changed, 0);
    // 116 differs by 12: applied, the target drops to 118 and the frame is too bright.
    run(image, 5, 3 * k_ms);
    ASSERT_EQ(m_result.exposure_changed, 1);
    EXPECT_LT(m_result.exposure, 1000);
}

TEST_F(AutoPass, WithoutHighlightReductionTheSameFrameIsInTheBand)
{
    guarded_image image(Y800, 64, 155);
    image.fill(100);
    for (int row = 5; row <= 30; row += 5)
        std::memset(image.line(0, row), 255, 64);
    m_params.reference = 131;
    for (int i = 0; i < 3; ++i) {
        run(image, 1 + 2 * i, (1 + i) * k_ms);
        EXPECT_EQ(m_result.exposure_changed, 0);
    }
}

struct regulator_case {
    const char* name;
    float brightness;
    float target;
    auto_alg::gain_block gain;
    auto_alg::exposure_block exposure;
    auto_alg::iris_block iris;
    auto_alg::regulated_values expected;
};

class AutoRegulator : public testing::TestWithParam<regulator_case> {};

TEST_P(AutoRegulator, ChangesOneValuePerPass)
{
    const regulator_case& c = GetParam();
    const auto v = auto_alg::regulate_brightness(c.gain, c.exposure, c.iris, c.brightness, c.target);
    EXPECT_NEAR(v.gain, c.expected.gain, 1e-3);
    EXPECT_EQ(v.exposure, c.expected.exposure);
    EXPECT_EQ(v.iris, c.expected.iris);
}

constexpr auto_alg::gain_block db_gain(bool on, float value) { return {on, 0.0f, 24.0f, value, true, 6.0f}; }
constexpr auto_alg::exposure_block exposure_at(bool on, std::int32_t value) { return {on, 10, 10000, value, 1}; }
constexpr auto_alg::iris_block iris_at(bool on, std::int32_t value) { return {on, 0, 100, value}; }
// The camera's steps: 100 us of exposure time, 0.5 dB of gain.
constexpr auto_alg::exposure_block exposure_stepped(std::int32_t value, std::int32_t granularity = 1)
{
    return {true, 10, 10000, value, granularity, 100};
}
constexpr auto_alg::gain_block db_gain_stepped(float value) { return {true, 0.0f, 24.0f, value, true, 6.0f, 0.5f}; }

INSTANTIATE_TEST_SUITE_P(
    StartingPoints, AutoRegulator,
    testing::Values(
        // In the band: work moves from the gain to the exposure, 5 %.
        regulator_case{"band_shifts_to_exposure", 0.5f, 128.0f / 255.0f, db_gain(true, 6), exposure_at(true, 1000), iris_at(false, 0), {6, 1050, 0}},
        regulator_case{"band_exposure_full_opens_iris", 0.5f, 0.5f, db_gain(true, 6), exposure_at(true, 10000), iris_at(true, 40), {6, 10000, 42}},
        regulator_case{"band_iris_lets_exposure_rise", 0.5f, 0.5f, db_gain(true, 0), exposure_at(true, 1000), iris_at(true, 40), {0, 1050, 40}},
        regulator_case{"band_nothing_to_shift", 0.5f, 0.5f, db_gain(true, 0), exposure_at(true, 1000), iris_at(true, 0), {0, 1000, 0}},
        // Too bright: the gain goes first, 6 + 6 log2(0.5 / 0.9).
        regulator_case{"bright_lowers_gain", 0.9f, 0.5f, db_gain(true, 6), exposure_at(true, 1000), iris_at(true, 50), {0.9119f, 1000, 50}},
        regulator_case{"bright_then_iris", 0.9f, 0.5f, db_gain(true, 0), exposure_at(true, 1000), iris_at(true, 50), {0, 1000, 44}},
        regulator_case{"bright_then_exposure", 0.9f, 0.5f, db_gain(true, 0), exposure_at(true, 1000), iris_at(true, 0), {0, 851, 0}},
        // Too dark: the exposure goes first by (r + 2) / 3, then the iris, then the gain.
        regulator_case{"dark_raises_exposure", 0.1f, 0.5f, db_gain(true, 0), exposure_at(true, 1000), iris_at(true, 10), {0, 2333, 10}},
        regulator_case{"dark_exposure_capped", 0.1f, 0.5f, db_gain(true, 0), exposure_at(true, 8000), iris_at(true, 10), {0, 10000, 10}},
        regulator_case{"dark_then_iris", 0.1f, 0.5f, db_gain(true, 0), exposure_at(true, 10000), iris_at(true, 10), {0, 10000, 20}},
        regulator_case{"dark_then_gain", 0.1f, 0.5f, db_gain(true, 0), exposure_at(true, 10000), iris_at(true, 100), {7.3346f, 10000, 100}},
        regulator_case{"gain_off_is_kept", 0.1f, 0.5f, db_gain(false, 3), exposure_at(false, 10000), iris_at(false, 100), {3, 10000, 100}},
        // A change below half the granularity is not worth making.
        regulator_case{"below_granularity", 0.48f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 100}, iris_at(false, 0), {0, 1000, 0}},
        // The dead band is half a granularity: a change of half a granularity
        // or more is made, also when it is less than a whole one. Darker:
        // 1000 x (r + 2) / 3 = 1037 with r = 0.5 / 0.45, a change of 37.
        regulator_case{"dark_half_granularity_exactly", 0.45f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 74}, iris_at(false, 0), {0, 1037, 0}},
        regulator_case{"dark_above_half_granularity", 0.45f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 60}, iris_at(false, 0), {0, 1037, 0}},
        regulator_case{"dark_just_below_granularity", 0.45f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 38}, iris_at(false, 0), {0, 1037, 0}},
        regulator_case{"dark_below_half_granularity", 0.45f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 75}, iris_at(false, 0), {0, 1000, 0}},
        // Brighter: 1000 x (r + 2) / 3 = 969 with r = 0.5 / 0.55, a change of 31.
        regulator_case{"bright_half_granularity_exactly", 0.55f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 62}, iris_at(false, 0), {0, 969, 0}},
        regulator_case{"bright_above_half_granularity", 0.55f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 45}, iris_at(false, 0), {0, 969, 0}},
        regulator_case{"bright_below_half_granularity", 0.55f, 0.5f, db_gain(false, 0), {true, 10, 10000, 1000, 63}, iris_at(false, 0), {0, 1000, 0}},
        // 6 % too dark or bright: 1000 x (r + 2) / 3 = 1021 or 981, less than
        // the camera's step of 100, moves by that step.
        regulator_case{"dark_less_than_the_cameras_step", 0.47f, 0.5f, db_gain(false, 0), exposure_stepped(1000), iris_at(false, 0), {0, 1100, 0}},
        regulator_case{"bright_less_than_the_cameras_step", 0.53f, 0.5f, db_gain(false, 0), exposure_stepped(1000), iris_at(false, 0), {0, 900, 0}},
        regulator_case{"at_the_target_with_a_step", 0.5f, 0.5f, db_gain(false, 0), exposure_stepped(1000), iris_at(false, 0), {0, 1000, 0}},
        // 100 to 200 would double the image: the exposure holds still.
        regulator_case{"step_farther_from_the_target", 0.47f, 0.5f, db_gain(false, 0), exposure_stepped(100), iris_at(false, 0), {0, 100, 0}},
        regulator_case{"step_beyond_the_maximum", 0.47f, 0.5f, db_gain(false, 0), exposure_stepped(10000), iris_at(false, 0), {0, 10000, 0}},
        // The line time held the change back: it stays held back.
        regulator_case{"granularity_holds_back_with_a_step", 0.45f, 0.5f, db_gain(false, 0), exposure_stepped(1000, 75), iris_at(false, 0), {0, 1000, 0}},
        // 10 + 6 log2((r + 2) / 3) = 10.18 dB, less than the step of 0.5 dB.
        regulator_case{"gain_dark_less_than_the_cameras_step", 0.47f, 0.5f, db_gain_stepped(10), exposure_at(false, 1000), iris_at(false, 0), {10.5f, 1000, 0}},
        // A step of 1 dB would leave the image 5.7 % too bright, farther than
        // the 5.8 % too dark it is: the gain holds still.
        regulator_case{"gain_step_farther_from_the_target", 0.4726f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 10.0f, true, 6.0f, 1.0f}, exposure_at(false, 1000), iris_at(false, 0), {10.0f, 1000, 0}},
        // 6.1 % too dark: a step of 1 dB, 12.2 % brighter, would leave it 5.8 %
        // too bright, nearer by less than the margin: the gain holds still.
        regulator_case{"gain_step_nearer_by_a_hair", 0.4713f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 5.0f, true, 6.0f, 1.0f}, exposure_at(false, 1000), iris_at(false, 0), {5.0f, 1000, 0}},
        // The same 6.1 % with the exposure at its maximum: the step past the
        // target is taken, as the exposure can then darken the image into the
        // band; the step back is refused, and the exposure darkens it by
        // (r + 2) / 3.
        regulator_case{"gain_step_past_the_target_exposure_follows", 0.4713f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 5.0f, true, 6.0f, 1.0f}, exposure_at(true, 10000), iris_at(false, 0), {6.0f, 10000, 0}},
        regulator_case{"gain_step_back_refused_exposure_darkens", 0.529f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, exposure_at(true, 10000), iris_at(false, 0), {6.0f, 9817, 0}},
        // The step back, nearer by less than half the tolerance as the image's
        // noise made it look (6.3 % too bright), is left to the exposure; but
        // not when nearer by more, 10 % too bright.
        regulator_case{"gain_step_back_left_to_the_exposure", 0.5336f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, exposure_at(true, 10000), iris_at(false, 0), {6.0f, 9790, 0}},
        regulator_case{"gain_step_back_much_nearer", 0.5556f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, exposure_at(true, 10000), iris_at(false, 0), {5.0f, 10000, 0}},
        // With the exposure's step of 1000 us, which cannot land inside the
        // band from 6 dB, the gain goes up to 10 dB, the fewest steps from
        // where it can (6000 us).
        regulator_case{"gain_step_past_the_target_exposure_too_coarse", 0.4713f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 5.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10000, 1, 1000}, iris_at(false, 0), {10.0f, 10000, 0}},
        // Also when the step leaves the image farther from the target (4.8 %
        // too dark, then 6.6 % too bright): the exposure then lands inside
        // the band (9340 us), and the gain's step back gives way to it.
        regulator_case{"gain_step_past_the_target_farther", 0.4770f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 10.0f, true, 6.0f, 1.0f}, exposure_at(true, 10000), iris_at(false, 0), {11.0f, 10000, 0}},
        // Darker likewise: 5.7 % too bright with the exposure at its minimum,
        // the gain's step down is taken as the exposure can then brighten it.
        regulator_case{"gain_step_down_past_the_target_exposure_follows", 0.5305f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, {true, 100, 10000, 100, 1, 1}, iris_at(false, 0), {5.0f, 100, 0}},
        // The exposure's step refused, the gain takes the change: 0.5 dB.
        regulator_case{"exposure_step_refused_gain_brightens", 0.47f, 0.5f, db_gain_stepped(0), exposure_stepped(100), iris_at(false, 0), {0.5f, 100, 0}},
        // The gain's step refused, the exposure takes the change: 1000 x (r + 2) / 3.
        regulator_case{"gain_step_refused_exposure_darkens", 0.525f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, exposure_at(true, 1000), iris_at(false, 0), {6.0f, 984, 0}},
        // ... and with the exposure at its minimum nothing can darken it on
        // its own: the exposure's microsecond takes it past the target
        // (13.4 % too bright), from where the gain's step down lands inside
        // the band (5 dB, 2.9 % too bright).
        regulator_case{"bright_exposure_steps_past_gain_follows", 0.525f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, exposure_at(true, 10), iris_at(false, 0), {6.0f, 11, 0}},
        // A gain range below 0 dB: 0 + 6 log2(0.5 / 0.9).
        regulator_case{"bright_gain_below_zero", 0.9f, 0.5f, auto_alg::gain_block{true, -12.04f, 36.09f, 0.0f, true, 6.0f}, exposure_at(true, 1000), iris_at(false, 0), {-5.0881f, 1000, 0}},
        // In the band with a gain step of 1 dB, the exposure rises by that
        // step (12.2 %) so that the gain can come down by it; not when the
        // exposure's maximum leaves no room for it.
        regulator_case{"band_shift_by_the_gain_step", 0.5f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, exposure_at(true, 1000), iris_at(false, 0), {6.0f, 1123, 0}},
        regulator_case{"band_no_room_for_the_gain_step", 0.5f, 0.5f, auto_alg::gain_block{true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, exposure_at(true, 9000), iris_at(false, 0), {6.0f, 9000, 0}},
        // 10 + 6 log2(r) = 9.54 dB.
        regulator_case{"gain_bright_less_than_the_cameras_step", 0.527f, 0.5f, db_gain_stepped(10), exposure_at(false, 1000), iris_at(false, 0), {9.5f, 1000, 0}}),
    [](const auto& info) { return info.param.name; });

// A scene whose brightness follows exposure time x gain (luma 255 at most),
// seen by a camera that takes the value of its steps nearest to each request,
// as the service rounds it.
struct scene_case {
    const char* name;
    double luma_per_us; // at 0 dB
    auto_alg::gain_block gain;
    auto_alg::exposure_block exposure;
};

struct scene {
    explicit scene(const scene_case& c) : luma_per_us(c.luma_per_us), gain(c.gain), exposure(c.exposure) {}

    double luma() const { return std::min(255.0, luma_per_us * exposure.value * std::pow(10.0, gain.value / 20.0)); }
    // With the noise of every other frame.
    double measured() const { return luma() * (1.0 + (passes % 2 != 0 ? noise : -noise)); }
    // The regulator's band: target over brightness within 0.96 .. 1.04.
    bool in_band() const { return k_target / measured() >= 0.96 && k_target / measured() <= 1.04; }
    void pass()
    {
        const auto v = auto_alg::regulate_brightness(gain, exposure, iris_at(false, 0), float(measured() / 255.0),
                                                     float(k_target / 255.0));
        if (gain.automatic && v.gain != gain.value)
            gain.value = on_step(v.gain, gain.min, gain.max, gain.step);
        if (exposure.automatic && v.exposure != exposure.value)
            exposure.value = static_cast<std::int32_t>(on_step(v.exposure, exposure.min, exposure.max, exposure.step));
        ++passes;
    }
    static float on_step(double v, double min, double max, double step)
    {
        return static_cast<float>(std::clamp(step > 0 ? min + std::round((v - min) / step) * step : v, min, max));
    }

    static constexpr double k_target = 128.0;
    double noise = 0; // relative
    int passes = 0;
    double luma_per_us;
    auto_alg::gain_block gain;
    auto_alg::exposure_block exposure;
};

class AutoRegulatorScene : public testing::TestWithParam<scene_case> {};

// Outside the band, the image reaches it: the function whose turn it is
// hands the change on when its step is refused or it is at its limit.
// Then it rests there.
TEST_P(AutoRegulatorScene, ReachesTheBandAndRests)
{
    scene s(GetParam());
    ASSERT_FALSE(s.in_band()) << s.luma();
    for (int i = 0; i < 100; ++i)
        s.pass();
    EXPECT_TRUE(s.in_band()) << "luma " << s.luma() << ", gain " << s.gain.value << ", exposure " << s.exposure.value;
    const float gain = s.gain.value;
    const std::int32_t exposure = s.exposure.value;
    for (int i = 0; i < 200; ++i)
        s.pass();
    EXPECT_EQ(s.gain.value, gain);
    EXPECT_EQ(s.exposure.value, exposure);
}

// At rest no value goes back and forth: with a target between two steps of
// the gain, the gain settles on one, also when the image's noise makes
// either step look nearer by a hair. The exposure is at its maximum, or
// the gain regulates alone. Where the exposure regulates too and its step
// can bring the image into the band from either gain step, the two reach
// the band together, also with more noise.
struct at_rest_case {
    double needed_db; // the gain the target needs, the exposure at its maximum
    bool exposure_auto;
    std::int32_t exposure_step;
    bool reaches_the_band;
    double noise = 0.0015;
    float gain_low = 5.0f; // where the gain rests
    float gain_high = 6.0f;
};

constexpr at_rest_case k_at_rest_cases[] = {
    {5.51, true, 1, true},        {5.55, true, 1, true},        {5.65, true, 1, true},
    {5.51, true, 1, true, 0.004}, {5.55, true, 1, true, 0.004}, {5.65, true, 1, true, 0.004},
    {5.51, false, 1, false},      {5.55, false, 1, false},      {5.65, false, 1, false},
    // A step of 1000 us cannot land inside the band from 5 or 6 dB: the gain
    // rises to 10 dB, the fewest steps from where the exposure can (at
    // 6010 us), and the two rest there.
    {5.51, true, 1000, true, 0.0015, 10.0f, 10.0f}, {5.55, true, 1000, true, 0.0015, 10.0f, 10.0f},
};

TEST(AutoRegulatorSceneAtRest, TargetBetweenTwoGainStepsSettlesOnOne)
{
    for (const at_rest_case& c : k_at_rest_cases) {
        SCOPED_TRACE(testing::Message() << c.needed_db << " dB, ExposureAuto " << c.exposure_auto << ", exposure step "
                                        << c.exposure_step << ", noise " << c.noise);
        scene s({"", scene::k_target / 10000 / std::pow(10.0, c.needed_db / 20),
                 {true, 0.0f, 24.0f, 0.0f, true, 6.0f, 1.0f}, {c.exposure_auto, 10, 10000, 10000, 1, c.exposure_step}});
        s.noise = c.noise;
        std::vector<float> gains{s.gain.value};
        std::vector<std::int32_t> exposures{s.exposure.value};
        for (int i = 0; i < 200; ++i) {
            s.pass();
            test_support::note_value(gains, s.gain.value);
            test_support::note_value(exposures, s.exposure.value);
        }
        EXPECT_EQ(test_support::value_reversals(gains), 0u) << testing::PrintToString(gains);
        EXPECT_EQ(test_support::value_reversals(exposures), 0u) << testing::PrintToString(exposures);
        EXPECT_GE(s.gain.value, c.gain_low);
        EXPECT_LE(s.gain.value, c.gain_high);
        if (c.reaches_the_band) {
            EXPECT_TRUE(s.in_band()) << "luma " << s.luma() << ", gain " << s.gain.value << ", exposure "
                                     << s.exposure.value;
        }
    }
}

constexpr auto_alg::gain_block gain_below_zero(bool on, float value, float step)
{
    return {on, -12.04f, 36.09f, value, true, 6.0f, step};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoRegulatorScene,
    testing::Values(
        // 6 % too dark at 100 us, the exposure's step 100 us: the gain's 0.5 dB step brightens it.
        scene_case{"dark_exposure_step_too_large", 128 * 0.94 / 100, {true, 0.0f, 24.0f, 0.0f, true, 6.0f, 0.5f}, {true, 100, 10000, 100, 1, 100}},
        // The exposure at its maximum, the gain's step 1 dB and a target that
        // needs 5.51, 5.55 or 5.65 dB: the gain passes the target by its step
        // and the exposure darkens the image back into the band.
        scene_case{"dark_gain_between_steps_5_51_db", 128.0 / 10000 / 1.88582, {true, 0.0f, 24.0f, 0.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10000, 1, 1}},
        scene_case{"dark_gain_between_steps_5_51_db_from_5_db", 128.0 / 10000 / 1.88582, {true, 0.0f, 24.0f, 5.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10000, 1, 1}},
        // 5.49 dB: from 5 dB the step to 6 dB leaves the image farther by a hair.
        scene_case{"dark_gain_between_steps_5_49_db_from_5_db", 128.0 / 10000 / 1.88148, {true, 0.0f, 24.0f, 5.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10000, 1, 1}},
        scene_case{"dark_gain_between_steps_5_55_db", 128.0 / 10000 / 1.89452, {true, 0.0f, 24.0f, 0.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10000, 1, 1}},
        scene_case{"dark_gain_between_steps_5_65_db", 128.0 / 10000 / 1.91646, {true, 0.0f, 24.0f, 0.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10000, 1, 1}},
        scene_case{"dark_gain_between_steps_coarse_exposure_step", 128.0 / 10000 / 1.88582, {true, 0.0f, 24.0f, 0.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10000, 1, 500}},
        // Likewise too bright, the exposure at its minimum and a target that
        // needs 5.49 dB from 6 dB: the gain passes the target, the exposure
        // brightens the image back into the band.
        scene_case{"bright_gain_between_steps_exposure_at_minimum", 128.0 / 10 / 1.88149, {true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 10, 1, 1}},
        scene_case{"dark_gain_without_step", 128 * 0.94 / 100, {true, 0.0f, 24.0f, 0.0f, true, 6.0f, 0.0f}, {true, 100, 10000, 100, 1, 100}},
        // 5 % too bright at 6 dB, the gain's step 1 dB: the exposure's 1 us steps darken it.
        scene_case{"bright_gain_step_too_large", 128 * 1.05 / 1000 / 1.99526, {true, 0.0f, 24.0f, 6.0f, true, 6.0f, 1.0f}, {true, 10, 10000, 1000, 1, 1}},
        // A gain range below 0 dB: luma 248.9 at 10000 us and 0 dB, 238.5 at
        // 1000 us and 3.52 dB; the gain alone from 6.02 dB, 208.8 at 0 dB.
        scene_case{"bright_gain_below_zero", 248.9 / 10000, gain_below_zero(true, 0.0f, 0.1f), {true, 10, 10000, 10000, 1, 1}},
        scene_case{"bright_gain_below_zero_short_exposure", 238.5 / 1000 / 1.49968, gain_below_zero(true, 3.52f, 0.1f), {true, 10, 10000, 1000, 1, 1}},
        scene_case{"bright_gain_alone_below_zero", 208.8 / 1000, gain_below_zero(true, 6.02f, 0.1f), {false, 10, 10000, 1000, 1, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(AutoRegulatorNaN, NeverAnswersANaNGain)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto_alg::gain_block gain = db_gain(true, nan);
    auto v = auto_alg::regulate_brightness(gain, exposure_at(false, 100), iris_at(false, 0), 0.9f, 0.5f);
    EXPECT_TRUE(std::isfinite(v.gain));
    gain = db_gain(true, 6);
    gain.db_per_doubling = nan;
    v = auto_alg::regulate_brightness(gain, exposure_at(false, 100), iris_at(false, 0), 0.9f, 0.5f);
    EXPECT_TRUE(std::isfinite(v.gain));
    v = auto_alg::regulate_brightness(db_gain(true, 6), exposure_at(false, 100), iris_at(false, 0), nan, 0.5f);
    EXPECT_TRUE(std::isfinite(v.gain));
}

struct iris_case {
    const char* name;
    std::int32_t min;
    std::int32_t max;
    std::int32_t expected;
};

class AutoIrisController : public testing::TestWithParam<iris_case> {};

// Error 10 at 30 fps: output 0.4 x 10 + 2 x 10 / 30 = 4.67 below the centre.
TEST_P(AutoIrisController, RegulatesAroundTheRangeCentre)
{
    const iris_case& c = GetParam();
    auto_alg::iris_controller iris;
    EXPECT_EQ(iris.step(10.0f, 30.0, c.min, c.max), c.expected);
    EXPECT_FLOAT_EQ(iris.integral(), 10.0f);
}

INSTANTIATE_TEST_SUITE_P(Ranges, AutoIrisController,
                         testing::Values(iris_case{"zero_min", 0, 100, 45}, iris_case{"non_zero_min", 100, 200, 145},
                                         iris_case{"pinned_at_min", 7, 10, 7}),
                         [](const auto& info) { return info.param.name; });

TEST(AutoIrisControllerLimits, IntegralIsBounded)
{
    auto_alg::iris_controller iris;
    for (int i = 0; i < 100; ++i)
        iris.step(100.0f, 0.0, 0, 100);
    EXPECT_FLOAT_EQ(iris.integral(), 4000.0f);
    EXPECT_EQ(iris.step(std::numeric_limits<float>::quiet_NaN(), 30.0, 0, 100), 50);
    EXPECT_FLOAT_EQ(iris.integral(), 4000.0f);
}

// Sample room filled with one colour.
struct wb_room {
    std::vector<auto_alg::int_sample> ints = std::vector<auto_alg::int_sample>(100);
    std::vector<auto_alg::float_sample> floats = std::vector<auto_alg::float_sample>(100);
    auto_alg::sample_buffer buffer{ints, floats};

    wb_room(std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        buffer.clear(false);
        for (int i = 0; i < 100; ++i)
            buffer.push(auto_alg::int_sample{r, g, b, g});
    }
    wb_room(float r, float g, float b)
    {
        buffer.clear(true);
        for (int i = 0; i < 100; ++i)
            buffer.push(auto_alg::float_sample{r, g, b});
    }
};

TEST(AutoGreyWorld, StepMovesAQuarterTowardsTheMean)
{
    // Mean 100: red 80 rises by 5 units, blue 120 would fall but stays at 64.
    const wb_room room(std::uint8_t{80}, std::uint8_t{100}, std::uint8_t{120});
    const auto out = auto_alg::grey_world_step(room.buffer, {1.0f, 1.0f, 1.0f});
    EXPECT_FALSE(out.converged);
    EXPECT_FLOAT_EQ(out.gains.r, 69.0f / 64.0f);
    EXPECT_FLOAT_EQ(out.gains.g, 1.0f);
    EXPECT_FLOAT_EQ(out.gains.b, 1.0f);
}

TEST(AutoGreyWorld, StepRaisesAGainBelowUnitFirst)
{
    const wb_room room(std::uint8_t{80}, std::uint8_t{100}, std::uint8_t{120});
    const auto out = auto_alg::grey_world_step(room.buffer, {0.5f, 1.5f, 1.0f});
    EXPECT_FALSE(out.converged);
    EXPECT_FLOAT_EQ(out.gains.r, 1.0f);
    EXPECT_FLOAT_EQ(out.gains.g, 1.5f);
}

TEST(AutoGreyWorld, StepConvergedKeepsTheGains)
{
    const wb_room room(std::uint8_t{100}, std::uint8_t{101}, std::uint8_t{100});
    const auto out = auto_alg::grey_world_step(room.buffer, {1.25f, 1.0f, 2.0f});
    EXPECT_TRUE(out.converged);
    EXPECT_EQ(out.gains, (auto_alg::wb_gains{1.25f, 1.0f, 2.0f}));
}

TEST(AutoGreyWorld, SoftwareSearchBalancesRawSamples)
{
    // Raw 80 / 100 / 90: gains of about 1.25, 1 and 1.11 balance them.
    const wb_room room(std::uint8_t{80}, std::uint8_t{100}, std::uint8_t{90});
    auto_alg::wb_gains gains;
    bool converged = false;
    for (int pass = 0; pass < 5 && !converged; ++pass) {
        const auto out = auto_alg::grey_world_search(room.buffer, gains);
        gains = out.gains;
        converged = out.converged;
    }
    ASSERT_TRUE(converged);
    EXPECT_NEAR(80 * gains.r, 100 * gains.g, 2.5);
    EXPECT_NEAR(90 * gains.b, 100 * gains.g, 2.5);
    EXPECT_FLOAT_EQ(std::min({gains.r, gains.g, gains.b}), 1.0f);
}

TEST(AutoGreyWorld, FloatSearchConvergesWithTheSmallestAtUnit)
{
    const wb_room room(0.40f, 0.44f, 0.42f);
    auto_alg::wb_gains gains;
    bool converged = false;
    for (int pass = 0; pass < 10 && !converged; ++pass) {
        const auto out = auto_alg::float_white_balance_search(room.buffer, gains);
        gains = out.gains;
        converged = out.converged;
    }
    ASSERT_TRUE(converged);
    EXPECT_FLOAT_EQ(gains.g, 1.0f);
    EXPECT_GT(gains.r, gains.b);
    EXPECT_GT(gains.b, 1.0f);
}

// The once mode's flags through the pass: busy while moving, "changed" on
// convergence, for integer and float frames alike.
class AutoWhiteBalanceOnce : public testing::TestWithParam<img::fourcc_t> {
protected:
    auto_alg::auto_state_ptr m_state{auto_alg::create_auto_state({2, 5, 100000})};
};

TEST_P(AutoWhiteBalanceOnce, ReportsConvergenceAsChanged)
{
    guarded_image image(GetParam(), 64, 64);
    if (GetParam() == RGGB) {
        fill_auto_rggb(image, 100, 100, 100);
    } else {
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const float v = 0.4f;
                std::memcpy(image.line(0, y) + 4 * x, &v, 4);
            }
    }
    auto_alg::auto_params p;
    p.wb_once = 1;
    p.wb_software_applied = 1;
    p.wb_gains[0] = p.wb_gains[1] = p.wb_gains[2] = 1.0f;
    p.frame_number = 1;
    p.time_ns = k_ms;
    auto_alg::auto_result result;
    auto_alg::auto_pass(result, *m_state, image.desc(), p);
    EXPECT_EQ(result.wb_changed, 1);
    EXPECT_EQ(result.wb_once_busy, 0);
    EXPECT_FLOAT_EQ(result.wb_red, 1.0f);
}

TEST_P(AutoWhiteBalanceOnce, BusyWhileMoving)
{
    guarded_image image(GetParam(), 64, 64);
    if (GetParam() == RGGB) {
        fill_auto_rggb(image, 60, 100, 100);
    } else {
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const float v = (y & 1) == 0 && (x & 1) == 0 ? 0.2f : 0.4f;
                std::memcpy(image.line(0, y) + 4 * x, &v, 4);
            }
    }
    auto_alg::auto_params p;
    p.wb_once = 1;
    p.wb_software_applied = 1;
    p.wb_gains[0] = p.wb_gains[1] = p.wb_gains[2] = 1.0f;
    p.frame_number = 1;
    p.time_ns = k_ms;
    auto_alg::auto_result result;
    auto_alg::auto_pass(result, *m_state, image.desc(), p);
    EXPECT_EQ(result.wb_changed, 1);
    EXPECT_EQ(result.wb_once_busy, 1);
    EXPECT_GT(result.wb_red, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(IntegerAndFloat, AutoWhiteBalanceOnce, testing::Values(RGGB, RGf0));


// ---- unusable ranges

// Every auto function over an empty or inverted range: switched off for the
// pass and reported, never computed with (the focus search ends at once).
struct range_fault_case {
    const char* name;
    void (*setup)(auto_alg::auto_params&);
    std::uint8_t fault;
};

const float k_temperature_table[auto_alg::k_temperature_table_floats] = {};

const range_fault_case k_range_fault_cases[] = {
    {"exposure_inverted", [](auto_alg::auto_params& p) { p.exposure_auto = 1; p.exposure_min = 5000; p.exposure_max = 100; },
     auto_alg::range_fault_exposure},
    {"gain_inverted", [](auto_alg::auto_params& p) { p.gain_auto = 1; p.gain_min = 12.0f; p.gain_max = 3.0f; },
     auto_alg::range_fault_gain},
    {"gain_not_a_number", [](auto_alg::auto_params& p) { p.gain_auto = 1; p.gain_min = 0.0f; p.gain_max = std::nanf(""); },
     auto_alg::range_fault_gain},
    {"iris_inverted", [](auto_alg::auto_params& p) { p.iris_auto = 1; p.iris_min = 60; p.iris_max = 24; p.iris = 30; },
     auto_alg::range_fault_iris},
    {"iris_of_its_own_inverted",
     [](auto_alg::auto_params& p) {
         p.iris_auto = 1; p.iris_by_frame_rate = 1; p.frame_rate = 30; p.iris_min = 60; p.iris_max = 24; p.iris = 30;
     },
     auto_alg::range_fault_iris},
    {"white_balance_temperature_inverted",
     [](auto_alg::auto_params& p) {
         p.wb_auto = 1; p.wb_by_temperature = 1; p.wb_temperature_table = k_temperature_table;
         p.wb_temperature = 6500; p.wb_temperature_min = 10000; p.wb_temperature_max = 3000;
     },
     auto_alg::range_fault_white_balance},
    {"white_balance_once_temperature_inverted",
     [](auto_alg::auto_params& p) {
         p.wb_once = 1; p.wb_by_temperature = 1; p.wb_temperature_table = k_temperature_table;
         p.wb_temperature = 6500; p.wb_temperature_min = 10000; p.wb_temperature_max = 3000;
     },
     auto_alg::range_fault_white_balance},
    {"focus_empty", [](auto_alg::auto_params& p) { p.focus_once = 1; p.focus = 40; p.focus_min = 500; p.focus_max = 500; },
     auto_alg::range_fault_focus},
    {"focus_inverted", [](auto_alg::auto_params& p) { p.focus_once = 1; p.focus = 40; p.focus_min = 1000; p.focus_max = 0; },
     auto_alg::range_fault_focus},
};

class AutoRangeFaults : public testing::TestWithParam<range_fault_case> {};

TEST_P(AutoRangeFaults, FunctionStopsAndIsReported)
{
    const range_fault_case& c = GetParam();
    auto_alg::auto_state_ptr state{auto_alg::create_auto_state({2, 5, 100000})};
    auto_alg::auto_params p;
    p.reference = 128;
    p.exposure = 1000;
    p.gain = 6.0f;
    p.gain_in_db = 1;
    p.gain_db_per_doubling = 6.0f;
    p.wb_gains[0] = p.wb_gains[1] = p.wb_gains[2] = 1.0f;
    p.focus_speed = 500;
    p.focus_divisor = 4;
    c.setup(p);
    guarded_image image(RGGB, 256, 256);
    fill_auto_rggb(image, 20, 200, 60); // dark and far from grey: every function would move
    // A request that comes again on every frame fails again on every frame.
    for (std::int64_t frame = 1; frame <= 3; ++frame) {
        auto_alg::auto_result result;
        p.frame_number = frame * 10;
        p.time_ns = frame * 10 * k_ms;
        auto_alg::auto_pass(result, *state, image.desc(), p);
        EXPECT_EQ(result.range_faults, c.fault) << "frame " << frame;
        EXPECT_EQ(result.exposure_changed, 0);
        EXPECT_EQ(result.gain_changed, 0);
        EXPECT_EQ(result.iris_changed, 0);
        EXPECT_EQ(result.wb_changed, 0);
        EXPECT_EQ(result.wb_once_busy, 0);
        EXPECT_EQ(result.focus_busy, 0);
        // The one-push focus ends at once where the lens is.
        EXPECT_EQ(result.focus_changed, c.fault == auto_alg::range_fault_focus ? 1 : 0);
        if (c.fault == auto_alg::range_fault_focus) {
            EXPECT_EQ(result.focus, 40);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AutoRangeFaults, testing::ValuesIn(k_range_fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

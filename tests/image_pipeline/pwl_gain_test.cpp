/*
 * Checks the automatic PWL gain twice: as a single step on hand-made samples, then through the
 * whole auto pass on a black image. The step measures brightness with the present gain applied and
 * moves the gain in dB by the ratio of target to measurement, within limits. The pass must do this
 * only for a PWL frame whose flag is set.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/auto/pwl_gain.h"
#include "image_pipeline/img/fourcc.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

// One uniform set of samples with the gain in force, and the gain the step should answer with.
struct pwl_gain_case {
    const char* name;
    float level; // every channel of every sample
    float gain_db;
    float reference;
    float expected_db;
    bool changed;
};

TEST(PwlGainStep, MeetsTheReferenceWithinItsLimits)
{
    const double six_db = 20.0 * std::log10(2.0);
    // Doubling the brightness takes 20 x log10(2), about 6.02 dB. From 110 dB, a rise of 48 would
    // give 158, so the result stops at 120; the saturated case would need a negative gain and
    // stays at 0, reported as unchanged.
    const pwl_gain_case cases[] = {
        {"quarter level doubles", 0.25f, 0.0f, 0.5f, float(six_db), true},       // luma 64 -> 128
        {"under 20 dB", 0.025f, 20.0f, 0.5f, float(20.0 + six_db), true},         // 0.025 * 10 * 255 -> 64
        {"black frame", 0.0f, 10.0f, 0.5f, 58.0f, true},                           // nothing measured: +48
        {"black frame at the top", 0.0f, 110.0f, 0.5f, 120.0f, true},
        {"saturated at the floor", 1.0f, 0.0f, 0.5f, 0.0f, false},
        {"on target", 128.0f / 255.0f, 0.0f, 0.5f, 0.0f, false},
    };
    for (const pwl_gain_case& c : cases) {
        std::vector<auto_alg::int_sample> ints(8);
        std::vector<auto_alg::float_sample> floats(100);
        auto_alg::sample_buffer samples(ints, floats);
        samples.clear(true);
        // Uniform samples make the measured brightness follow directly from the level, whatever
        // the weighting of the channels.
        for (int i = 0; i < 100; ++i)
            samples.push(auto_alg::float_sample{c.level, c.level, c.level});
        const auto_alg::pwl_gain_outcome out = auto_alg::pwl_gain_step(samples, c.gain_db, c.reference);
        EXPECT_NEAR(out.gain_db, c.expected_db, 1e-4) << c.name;
        EXPECT_EQ(out.changed, c.changed) << c.name;
    }
}

TEST(PwlGainStep, AutoPassRunsForPwlFramesWithOnlyThePwlGainOn)
{
    struct pass_case {
        img::fourcc_t fourcc;
        std::uint8_t pwl_auto_gain;
        std::uint8_t expected_changed;
    };
    // The second case drops the flag and the third the PWL format, so each condition is shown to
    // be necessary.
    const pass_case cases[] = {{PWL2, 1, 1}, {PWL2, 0, 0}, {RG16, 1, 0}};
    for (const pass_case& c : cases) {
        guarded_image image(c.fourcc, 64, 64);
        image.fill(0); // black: the gain rises by 48 dB
        auto_alg::auto_state_ptr state{auto_alg::create_auto_state({2, 5, 100000})};
        auto_alg::auto_params p;
        p.frame_number = 1;
        p.time_ns = 1000000;
        p.pwl_auto_gain = c.pwl_auto_gain;
        p.pwl_gain_db = 6.0f;
        p.pwl_reference = 0.5f;
        auto_alg::auto_result r;
        auto_alg::auto_pass(r, *state, image.desc(), p);
        EXPECT_EQ(r.pwl_gain_changed, c.expected_changed) << c.fourcc;
        // 6 dB going in plus 48 gives 54. When the step does not run, the result holds 0 rather
        // than the incoming 6, so the changed flag must be read first.
        EXPECT_FLOAT_EQ(r.pwl_gain_db, c.expected_changed != 0 ? 54.0f : 0.0f) << c.fourcc;
        EXPECT_FLOAT_EQ(r.brightness, -1.0f); // no brightness auto on
        EXPECT_EQ(r.wb_changed, 0);
    }
}

} // namespace

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/auto/temperature_white_balance.h"
#include "image_pipeline/img/fourcc.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

// Gains that make a scene lit at temperature T grey: red T / 6500, blue 6500 / T.
std::vector<float> make_temperature_table()
{
    std::vector<float> table;
    for (int t = auto_alg::k_temperature_table_first; t <= auto_alg::k_temperature_table_last;
         t += auto_alg::k_temperature_table_step) {
        table.push_back(float(t) / 6500.0f);
        table.push_back(1.0f);
        table.push_back(6500.0f / float(t));
    }
    return table;
}

// A grey sample of green 100 as a light of temperature t tints it.
auto_alg::int_sample tinted_sample(int t)
{
    return {static_cast<std::uint8_t>(std::lround(100.0 * 6500.0 / t)), 100,
            static_cast<std::uint8_t>(std::lround(100.0 * t / 6500.0)), 100};
}

struct temperature_room {
    std::vector<auto_alg::int_sample> ints = std::vector<auto_alg::int_sample>(4500);
    std::vector<auto_alg::float_sample> floats = std::vector<auto_alg::float_sample>(1500);
    auto_alg::sample_buffer buffer{ints, floats};
    std::vector<float> table = make_temperature_table();

    // Samples spread over 3400..4600 K, most of them at 4000 K.
    temperature_room()
    {
        buffer.clear(false);
        for (int t = 3400; t <= 4600; t += 100)
            for (int n = 0; n < 7 - std::abs(t - 4000) / 100; ++n)
                buffer.push(tinted_sample(t));
    }
};

TEST(TemperatureWhiteBalance, OnceModeTakesTheBestTemperatureAndConvergesOnTheFifthPass)
{
    temperature_room room;
    std::int32_t countdown = 0;
    const auto_alg::temperature_request request{room.table.data(), 6500, 3000, 10000, true};
    for (int pass = 1; pass <= 5; ++pass) {
        const auto_alg::temperature_outcome out = auto_alg::temperature_white_balance(room.buffer, request, countdown);
        EXPECT_EQ(out.temperature, 4000) << pass;
        EXPECT_FLOAT_EQ(out.balance.gains.r, 4000.0f / 6500.0f);
        EXPECT_FLOAT_EQ(out.balance.gains.b, 6500.0f / 4000.0f);
        EXPECT_EQ(out.balance.converged, pass == 5) << pass;
    }
    // The next one-push search counts again.
    EXPECT_FALSE(auto_alg::temperature_white_balance(room.buffer, request, countdown).balance.converged);
}

TEST(TemperatureWhiteBalance, ContinuousModeMovesAThirdOfTheWay)
{
    struct continuous_case {
        std::int32_t current;
        std::int32_t min;
        std::int32_t max;
        std::int32_t expected;
    };
    const continuous_case cases[] = {
        {6500, 3000, 10000, 5700}, // (4000 - 6500) / 3 on the 100 K grid
        {4200, 3000, 10000, 4100}, // less than a step's third: one step
        {4000, 3000, 10000, 4000}, // there
        {6500, 5000, 10000, 6000}, // the range keeps the best at 5000
        {2000, 3000, 10000, 3000}, // outside the table: from its first entry
    };
    for (const continuous_case& c : cases) {
        temperature_room room;
        std::int32_t countdown = 0;
        const auto_alg::temperature_outcome out =
            auto_alg::temperature_white_balance(room.buffer, {room.table.data(), c.current, c.min, c.max, false}, countdown);
        EXPECT_EQ(out.temperature, c.expected) << c.current;
        EXPECT_FLOAT_EQ(out.balance.gains.r, float(c.expected) / 6500.0f) << c.current;
    }
}

TEST(TemperatureWhiteBalance, AutoPassUsesTheTableOnlyInTemperatureMode)
{
    guarded_image image(RGGB, 64, 64);
    const auto_alg::int_sample tint = tinted_sample(4000);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.line(0, y)[x] = (y & 1) ? ((x & 1) ? tint.b : tint.g1) : ((x & 1) ? tint.g0 : tint.r);
    const std::vector<float> table = make_temperature_table();
    for (const bool by_temperature : {true, false}) {
        auto_alg::auto_state_ptr state{auto_alg::create_auto_state({2, 5, 100000})};
        auto_alg::auto_params p;
        p.frame_number = 1;
        p.time_ns = 1000000;
        p.wb_once = 1;
        p.wb_gains[0] = p.wb_gains[1] = p.wb_gains[2] = 1.0f;
        p.wb_by_temperature = by_temperature ? 1 : 0;
        p.wb_temperature = 6500;
        p.wb_temperature_min = 3000;
        p.wb_temperature_max = 10000;
        p.wb_temperature_table = table.data();
        auto_alg::auto_result r;
        auto_alg::auto_pass(r, *state, image.desc(), p);
        EXPECT_EQ(r.wb_changed, 1) << by_temperature;
        EXPECT_EQ(r.wb_once_busy, 1) << by_temperature;
        if (by_temperature) {
            // A uniform tint is grey under several neighbouring tables: the lowest of them wins.
            EXPECT_GE(r.wb_temperature, 3500);
            EXPECT_LE(r.wb_temperature, 4000);
            EXPECT_FLOAT_EQ(r.wb_red, float(r.wb_temperature) / 6500.0f);
            EXPECT_FLOAT_EQ(r.wb_green, 1.0f);
        } else {
            EXPECT_EQ(r.wb_temperature, 0);
            // The grey-world step: blue up by a quarter of its distance, red held at 1.
            EXPECT_FLOAT_EQ(r.wb_red, 1.0f);
            EXPECT_FLOAT_EQ(r.wb_blue, 75.0f / 64.0f);
        }
    }
}

} // namespace

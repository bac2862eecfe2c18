// A one-push white balance over a scene whose blue needs more than the
// largest gain: the search must end there, with the gains where they
// reached, for camera-applied, software-applied and float gains alike.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_pipeline/auto/white_balance.h"

namespace {

enum class search_kind { camera_step, software_search, float_search };

struct limit_case {
    const char* name;
    search_kind kind;
    double blue_share; // the scene's blue as a share of its green
    float largest_gain;
};

void PrintTo(const limit_case& c, std::ostream* os)
{
    *os << c.name;
}

// A flat grey-ish scene, red at half of green; with camera-applied gains the
// samples carry the gains, as the camera's frames do.
auto_alg::sample_buffer& fill(auto_alg::sample_buffer& buffer, const limit_case& c,
                              const auto_alg::wb_gains& applied)
{
    constexpr double k_green = 120.0;
    const double raw[3] = {k_green / 2, k_green, k_green * c.blue_share};
    if (c.kind == search_kind::float_search) {
        buffer.clear(true);
        for (int i = 0; i < 100; ++i)
            buffer.push(
                auto_alg::float_sample{float(raw[0] / 255), float(raw[1] / 255), float(raw[2] / 255)});
        return buffer;
    }
    const bool carried = c.kind == search_kind::camera_step;
    const auto level = [&](double value, float gain) {
        return static_cast<std::uint8_t>(std::min(255.0, value * (carried ? gain : 1.0f)));
    };
    const std::uint8_t g = level(raw[1], applied.g);
    buffer.clear(false);
    for (int i = 0; i < 100; ++i)
        buffer.push(auto_alg::int_sample{level(raw[0], applied.r), g, level(raw[2], applied.b), g});
    return buffer;
}

auto_alg::wb_outcome pass(const limit_case& c, const auto_alg::sample_buffer& samples,
                          auto_alg::wb_gains gains)
{
    switch (c.kind) {
    case search_kind::camera_step:
        return auto_alg::grey_world_step(samples, gains);
    case search_kind::software_search:
        return auto_alg::grey_world_search(samples, gains);
    case search_kind::float_search:
        return auto_alg::float_white_balance_search(samples, gains);
    }
    return {};
}

class WhiteBalanceAtItsLimit : public testing::TestWithParam<limit_case> {
protected:
    std::vector<auto_alg::int_sample> m_ints = std::vector<auto_alg::int_sample>(100);
    std::vector<auto_alg::float_sample> m_floats = std::vector<auto_alg::float_sample>(100);
    auto_alg::sample_buffer m_buffer{m_ints, m_floats};
};

TEST_P(WhiteBalanceAtItsLimit, OnceEndsWithBlueAtTheLargestGain)
{
    const limit_case& c = GetParam();
    auto_alg::wb_gains gains;
    int passes = 0;
    bool ended = false;
    constexpr int k_passes = 400;
    for (; passes < k_passes && !ended; ++passes) {
        const auto out = pass(c, fill(m_buffer, c, gains), gains);
        gains = out.gains;
        ended = out.converged;
    }
    ASSERT_TRUE(ended) << "still searching after " << k_passes << " passes at " << gains.r << " / " << gains.g
                       << " / " << gains.b;
    EXPECT_FLOAT_EQ(gains.b, c.largest_gain);
    EXPECT_FLOAT_EQ(gains.g, 1.0f);
    // Red, which the gains can still reach, meets the mean of the three.
    const double red = 60.0 * gains.r;
    const double mean = (red + 120.0 * gains.g + 120.0 * c.blue_share * gains.b) / 3.0;
    EXPECT_NEAR(red, mean, 2.5);
    // The gains stay where they reached, and the end holds.
    const auto again = pass(c, fill(m_buffer, c, gains), gains);
    EXPECT_TRUE(again.converged);
    EXPECT_EQ(again.gains, gains);
}

const limit_case k_limit_cases[] = {
    {"camera_step_blue_0_2", search_kind::camera_step, 0.2, 255.0f / 64},
    {"camera_step_blue_0_1", search_kind::camera_step, 0.1, 255.0f / 64},
    {"software_search_blue_0_2", search_kind::software_search, 0.2, 255.0f / 64},
    {"software_search_blue_0_1", search_kind::software_search, 0.1, 255.0f / 64},
    {"float_search_blue_0_2", search_kind::float_search, 0.2, 4.0f},
    {"float_search_blue_0_1", search_kind::float_search, 0.1, 4.0f},
};

INSTANTIATE_TEST_SUITE_P(Table, WhiteBalanceAtItsLimit, testing::ValuesIn(k_limit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A blue that the largest gain still reaches balances as before.
TEST(WhiteBalanceNearItsLimit, SoftwareSearchBalancesABlueWithinReach)
{
    std::vector<auto_alg::int_sample> ints(100);
    std::vector<auto_alg::float_sample> floats(100);
    auto_alg::sample_buffer buffer{ints, floats};
    const limit_case c{"reachable", search_kind::software_search, 0.3, 255.0f / 64};
    auto_alg::wb_gains gains;
    bool ended = false;
    for (int passes = 0; passes < 400 && !ended; ++passes) {
        const auto out = pass(c, fill(buffer, c, gains), gains);
        gains = out.gains;
        ended = out.converged;
    }
    ASSERT_TRUE(ended);
    EXPECT_LT(gains.b, 255.0f / 64);
    EXPECT_NEAR(120 * 0.3 * gains.b, 120 * gains.g, 2.5);
}

} // namespace

// The test consumer's condition that ends a scene stream: a traced feature's
// value as printed, or the frame's brightness inside a closed range.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "until_condition.h"

namespace {

using e2e::until_condition;
using features = std::map<std::string, std::string>;

// Name and value are both compared whole: a longer name that begins the same way does not count,
// nor does a longer value, such as 0.5 for 0.
TEST(UntilCondition, FeatureReadsTheValueAsTraced)
{
    const auto condition = until_condition::parse("BalanceWhiteAuto=Off");
    // Fatal on failure, because the lines below dereference the optional.
    ASSERT_TRUE(condition.has_value());
    EXPECT_TRUE(condition->met({{"BalanceWhiteAuto", "Off"}}, 0.0));
    EXPECT_FALSE(condition->met({{"BalanceWhiteAuto", "Once"}}, 0.0));
    EXPECT_FALSE(condition->met({{"BalanceWhiteAutoX", "Off"}}, 0.0));
    EXPECT_FALSE(condition->met({}, 0.0)); // a feature not traced never reads it

    const auto gain = until_condition::parse("Gain=0");
    ASSERT_TRUE(gain.has_value());
    EXPECT_TRUE(gain->met({{"Gain", "0"}}, 128.0));
    EXPECT_FALSE(gain->met({{"Gain", "0.5"}}, 128.0));
}

TEST(UntilCondition, BrightnessInsideTheClosedRange)
{
    const auto condition = until_condition::parse("mean=122.88..133.12");
    ASSERT_TRUE(condition.has_value());
    struct brightness_case {
        double brightness;
        bool met;
    };
    // Both bounds meet the condition and a step of 0.01 outside them does not. The first element
    // names its type because the element type cannot be deduced from bare braces.
    for (const auto& c : {brightness_case{122.87, false}, {122.88, true}, {128.0, true}, {133.12, true},
                          {133.13, false}, {0.0, false}, {255.0, false}}) {
        SCOPED_TRACE(c.brightness);
        // The traced "mean" of 128 lies inside the range, so the rows that expect false also show
        // that the brightness is read and not a feature of that name.
        EXPECT_EQ(condition->met({{"mean", "128"}}, c.brightness), c.met);
    }
}

// "mean=1" would pass as a feature's value, so the name mean must not fall back to that form. A
// nan bound needs a check of its own: comparing it with the other bound is false either way round,
// so a test for reversed bounds alone would let it through.
TEST(UntilCondition, TextsOfNeitherFormAreRefused)
{
    for (const char* text : {"", "Gain", "=0", "Gain=", "mean=", "mean=1", "mean=..2", "mean=1..", "mean=2..1",
                             "mean=a..b", "mean=1..2x", "mean=nan..2", "mean=1..inf"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(until_condition::parse(text).has_value());
    }
    // Equal bounds are a range of one value, not a reversed one.
    EXPECT_TRUE(until_condition::parse("mean=5..5").has_value());
}

} // namespace

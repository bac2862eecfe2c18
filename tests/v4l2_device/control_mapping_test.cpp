#include "v4l2_device/control_mapping.h"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

namespace {

using v4l2::feature_kind;
using v4l2::ignore_mode;

struct lookup_case {
    const char* name;
    std::int32_t family;
    std::uint32_t id;
    ignore_mode ignore;
    std::uint32_t linked_id;
    const char* feature;        // nullptr: no row
    feature_kind kind;
};

const lookup_case k_lookup_cases[] = {
    {"main_gain_is_superseded_by_maker_gain", 0, V4L2_CID_GAIN, ignore_mode::map, 0x07F2D204, "Gain",
     feature_kind::floating},
    {"family2_gain_has_no_link", 2, V4L2_CID_GAIN, ignore_mode::map, 0, "Gain", feature_kind::floating},
    {"family4_gain_has_no_link", 4, V4L2_CID_GAIN, ignore_mode::map, 0, "Gain", feature_kind::floating},
    {"family1_ignored_row", 1, 0x07F2D922, ignore_mode::skip, 0, nullptr, feature_kind::integer},
    {"family2_falls_back_to_main_rows", 2, 0x07F2D922, ignore_mode::skip, 0, nullptr, feature_kind::integer},
    {"offset_x_legacy_skipped_by_name", 0, 0x07F2D218, ignore_mode::skip_known_names, 0, nullptr,
     feature_kind::integer},
    {"unknown_control", 0, V4L2_CID_AUTO_WHITE_BALANCE, ignore_mode::map, 0, nullptr, feature_kind::integer},
    {"exposure_absolute_linked", 0, V4L2_CID_EXPOSURE_ABSOLUTE, ignore_mode::map, 0x07F2D201, "ExposureTime",
     feature_kind::floating},
    {"trigger_mode_maker_linked_to_privacy", 0, 0x07F2D208, ignore_mode::map, V4L2_CID_PRIVACY, "TriggerMode",
     feature_kind::enumeration},
    {"trigger_software_command", 3, 0x07F2D209, ignore_mode::map, 0, "TriggerSoftware", feature_kind::command},
    {"reverse_x_boolean", 0, 0x07F2D251, ignore_mode::map, 0, "ReverseX", feature_kind::boolean},
    {"contrast_integer", 0, V4L2_CID_CONTRAST, ignore_mode::map, 0, "Contrast", feature_kind::integer},
    {"offset_y_row", 0, 0x07F2D928, ignore_mode::map, 0, "OffsetY", feature_kind::integer},
};

class CtrlLookupTest : public ::testing::TestWithParam<lookup_case> {};

TEST_P(CtrlLookupTest, AnswersTheFamilyRowThenTheMainRow)
{
    const auto& param = GetParam();
    const auto found = v4l2::find_ctrl_mapping(param.family, param.id);
    EXPECT_EQ(found.ignore, param.ignore);
    EXPECT_EQ(found.linked_id, param.linked_id);
    if (param.feature == nullptr) {
        EXPECT_EQ(found.row, nullptr);
        return;
    }
    ASSERT_NE(found.row, nullptr);
    EXPECT_EQ(found.row->id, param.id);
    EXPECT_EQ(found.row->feature_name, param.feature);
    EXPECT_EQ(found.row->kind, param.kind);
}

INSTANTIATE_TEST_SUITE_P(Table, CtrlLookupTest, ::testing::ValuesIn(k_lookup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CtrlMappingTable, HoldsFiftyOneRowsAndOnlyFeaturelessRowsIgnore)
{
    const auto rows = v4l2::main_ctrl_mappings();
    ASSERT_EQ(rows.size(), 51U);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.has_feature(), row.ignore == ignore_mode::map);
        EXPECT_FALSE(row.int_conversion.converter.to_feature);   // no row converts integers
        if (row.kind == feature_kind::enumeration && row.entries != nullptr) {
            EXPECT_EQ(row.entries().size(), 2U);
        }
    }
    // The duplicate TriggerOperation rows answer the first one.
    EXPECT_EQ(v4l2::find_ctrl_mapping(0, 0x07F2D235).row->entries, nullptr);
}

TEST(CtrlMappingTable, ModelFamilyFollowsTheProductIdWithBit8Ignored)
{
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0x8207, 1}, {0x8307, 1}, {0x8208, 2}, {0x8308, 2}, {0x8202, 3}, {0x8302, 3},
        {0x9C87, 4}, {0x9D87, 0}, {0x8206, 0}, {0x8217, 0}, {0, 0}, {-1, 0},
    };
    for (const auto& [pid, family] : cases)
        EXPECT_EQ(v4l2::model_family_from_product_id(pid), family) << std::hex << pid;
}

TEST(CtrlMappingTable, HasQueriedCtrlLooksAtEveryReportedId)
{
    std::vector<v4l2_queryctrl> queried(2);
    queried[0].id = V4L2_CID_GAIN;
    queried[1].id = 0x07F2D204;
    EXPECT_TRUE(v4l2::has_queried_ctrl(queried, 0x07F2D204));
    EXPECT_FALSE(v4l2::has_queried_ctrl(queried, 0x07F2D201));
    EXPECT_FALSE(v4l2::has_queried_ctrl({}, V4L2_CID_GAIN));
}

const v4l2::v4l2_genicam_mapping& row_of(std::int32_t family, std::uint32_t id)
{
    const auto* row = v4l2::find_ctrl_mapping(family, id).row;
    EXPECT_NE(row, nullptr);
    return *row;
}

struct value_case {
    const char* name;
    std::int32_t family;
    std::uint32_t id;
    std::int64_t v4l2_value;
    double feature_value;       // what v4l2_value reads as
    double written;             // a feature value to write
    std::int64_t written_v4l2;  // what it becomes
};

const value_case k_value_cases[] = {
    {"saturation", 0, V4L2_CID_SATURATION, 64, 100.0, 50.0, 32},
    {"exposure_100us", 0, V4L2_CID_EXPOSURE_ABSOLUTE, 156, 15600.0, 1234.5, 12},
    {"exposure_rounds_half_away", 0, V4L2_CID_EXPOSURE_ABSOLUTE, 1, 100.0, 1250.0, 13},
    {"gamma", 0, V4L2_CID_GAMMA, 220, 2.2, 1.004, 100},
    {"maker_gain_hundredths", 0, 0x07F2D204, 350, 3.5, 3.5, 350},
    {"trigger_delay_tenths", 0, 0x07F2D272, 25, 2.5, 0.25, 3},
    {"family1_gain_db", 1, V4L2_CID_GAIN, 8, 20.0 * std::log10(2.0), 6.0, 8},
    {"family2_gain_db", 2, V4L2_CID_GAIN, 64, 20.0 * std::log10(2.0), 0.0, 32},
    {"family3_gain_db", 3, V4L2_CID_GAIN, 16, 0.0, 20.0, 160},
    {"family4_gain_db", 4, V4L2_CID_GAIN, 130, 10.0, 10.0, 130},
};

class CtrlValueTest : public ::testing::TestWithParam<value_case> {};

TEST_P(CtrlValueTest, ConvertsBothWays)
{
    const auto& param = GetParam();
    const auto& converter = row_of(param.family, param.id).float_conversion.converter;
    ASSERT_NE(converter.to_feature, nullptr);
    ASSERT_NE(converter.to_v4l2, nullptr);
    EXPECT_NEAR(converter.to_feature(param.v4l2_value), param.feature_value, 1e-9);
    EXPECT_EQ(converter.to_v4l2(param.written), param.written_v4l2);
}

INSTANTIATE_TEST_SUITE_P(Table, CtrlValueTest, ::testing::ValuesIn(k_value_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CtrlValueConversion, ClientValuesOutsideEveryRangeSaturateInsteadOfOverflowing)
{
    const auto& exposure = row_of(0, V4L2_CID_EXPOSURE_ABSOLUTE).float_conversion.converter;
    EXPECT_EQ(exposure.to_v4l2(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(exposure.to_v4l2(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(exposure.to_v4l2(std::nan("")), 0);
    // Exactly 2^63 units is already one past the largest value.
    EXPECT_EQ(exposure.to_v4l2(std::ldexp(25.0, 65)), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(exposure.to_v4l2(-std::ldexp(25.0, 65)), std::numeric_limits<std::int64_t>::min());
}

TEST(CtrlRangeConversion, ConvertsEachValueItselfThenAppliesOverrides)
{
    const auto exposure = v4l2::convert_float_range(row_of(0, V4L2_CID_EXPOSURE_ABSOLUTE).float_conversion, 1,
                                                    10000, 1, 156);
    EXPECT_EQ(exposure, (v4l2::converted_range<double>{100.0, 1000000.0, 100.0, 15600.0}));

    const auto gain1 = v4l2::convert_float_range(row_of(1, V4L2_CID_GAIN).float_conversion, 4, 64, 1, 16);
    EXPECT_DOUBLE_EQ(gain1.minimum, 0.0);
    EXPECT_NEAR(gain1.maximum, 24.0824, 1e-4);
    EXPECT_DOUBLE_EQ(gain1.increment, 0.1);
    EXPECT_DOUBLE_EQ(gain1.default_value, 0.0);

    const auto gain2 = v4l2::convert_float_range(row_of(2, V4L2_CID_GAIN).float_conversion, 1, 256, 1, 32);
    EXPECT_DOUBLE_EQ(gain2.minimum, 0.0);   // overridden: V4L2 minimum 1 would read as -30 dB
    EXPECT_NEAR(gain2.maximum, 18.0618, 1e-4);

    const auto gain4 = v4l2::convert_float_range(row_of(4, V4L2_CID_GAIN).float_conversion, 13, 130, 1, 13);
    EXPECT_DOUBLE_EQ(gain4.increment, 0.13);
    EXPECT_NEAR(gain4.maximum, 10.0, 1e-12);

    // Without a conversion the numbers pass unchanged.
    const auto contrast = v4l2::convert_int_range({}, -5, 5, 1, 0);
    EXPECT_EQ(contrast, (v4l2::converted_range<std::int64_t>{-5, 5, 1, 0}));
}

TEST(CtrlRangeConversion, IntegerRecordsTruncateAndTakeOverrides)
{
    v4l2::int_range_conversion conversion;
    conversion.converter.to_feature = [](std::int64_t v) { return static_cast<double>(v) * 0.75; };
    conversion.maximum = 50;
    const auto range = v4l2::convert_int_range(conversion, -3, 10, 3, 5);
    EXPECT_EQ(range, (v4l2::converted_range<std::int64_t>{-2, 50, 2, 3}));
}

TEST(CtrlEntryProviders, GiveTheirTwoNamesAsZeroAndOne)
{
    using provider = std::vector<v4l2::menu_entry> (*)();
    const std::tuple<provider, const char*, const char*> cases[] = {
        {v4l2::rising_falling_entries, "RisingEdge", "FallingEdge"},
        {v4l2::default_global_reset_entries, "Default", "GlobalResetRelease"},
        {v4l2::active_high_low_entries, "ActiveHigh", "ActiveLow"},
        {v4l2::fixed_duration_exposure_entries, "FixedDuration", "Exposure"},
        {v4l2::off_on_entries, "Off", "On"},
        {v4l2::off_continuous_entries, "Off", "Continuous"},
    };
    for (const auto& [make, first, second] : cases)
        EXPECT_EQ(make(), (std::vector<v4l2::menu_entry>{{0, first}, {1, second}}));
    EXPECT_EQ(row_of(0, 0x07F2D205).entries, v4l2::off_continuous_entries);
    EXPECT_EQ(row_of(0, 0x07F2D213).entries, v4l2::fixed_duration_exposure_entries);
}

} // namespace

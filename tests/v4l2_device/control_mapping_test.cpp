/*
 * Checks the tables that tie V4L2 controls to camera features, from row lookup to value and range
 * conversion. Parameterized cases ask find_ctrl_mapping for a model family and a control id, and
 * the main table is compared by index with the list kept here. Other cases fetch a row through
 * row_of and run its converter in both directions, or hand its conversion record to
 * convert_float_range, where values fixed in the record replace converted ones. The list and the
 * real table must keep the same order, so a row added to one needs the same place in the other.
 */
#include "v4l2_device/control_mapping.h"

#include <cmath>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

namespace {

using v4l2::feature_kind;
using v4l2::ignore_mode;

// One question to find_ctrl_mapping with the complete answer expected. The ignore mode and the
// link are compared even when no row is expected, because a null row alone does not tell an
// unknown control from one that is skipped on purpose.
struct lookup_case {
    // Becomes part of the GoogleTest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Model family in the numbering of model_family_from_product_id: 1 to 4, or 0 for other
    // product ids.
    std::int32_t family;
    std::uint32_t id;
    ignore_mode ignore;
    // Id of another control that stands for the same feature; 0 means there is no link.
    std::uint32_t linked_id;
    const char* feature;        // nullptr: no row
    // Not compared when feature is null; those cases hold integer as a filler.
    feature_kind kind;
};

// V4L2_CID_GAIN shows why the family is part of the question: family 0 gets a row linked to
// 0x07F2D204, while families 2 and 4 get one with link 0. TriggerSoftware is asked for with family
// 3 and must give the same feature as the main row for 0x07F2D209. The unknown control answers
// ignore_mode::map with a null row, so map does not promise that a row exists.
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
    // Skipped and unknown controls both end here, before the row is read.
    if (param.feature == nullptr) {
        EXPECT_EQ(found.row, nullptr);
        return;
    }
    // ASSERT and not EXPECT, because the lines below dereference the row.
    ASSERT_NE(found.row, nullptr);
    EXPECT_EQ(found.row->id, param.id);
    EXPECT_EQ(found.row->feature_name, param.feature);
    EXPECT_EQ(found.row->kind, param.kind);
}

// GoogleTest would number the cases by default; the lambda makes a failure show the case name
// instead.
INSTANTIATE_TEST_SUITE_P(Table, CtrlLookupTest, ::testing::ValuesIn(k_lookup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The main table as the device layer must know it, row by row in lookup
// order. Rows without a feature carry only their ignore mode.
struct main_row {
    std::uint32_t id;
    // Both ends of a link carry the same feature, as V4L2_CID_EXPOSURE_ABSOLUTE and 0x07F2D201 do
    // with ExposureTime.
    std::uint32_t linked_id;
    const char* feature;            // "": no feature
    feature_kind kind;              // looked at only when there is a feature
    bool converts;                  // a float conversion in both directions
    // Compared as a function pointer, so another provider that returns equal names does not pass.
    v4l2::entry_provider entries;
    ignore_mode ignore;
};

constexpr auto k_bool = feature_kind::boolean;
constexpr auto k_int = feature_kind::integer;
constexpr auto k_float = feature_kind::floating;
constexpr auto k_command = feature_kind::command;
constexpr auto k_enum = feature_kind::enumeration;
constexpr bool k_converted = true;
constexpr bool k_as_is = false;
// A null provider means that the row brings no menu names of its own. Rows that are not
// enumerations use it too.
constexpr v4l2::entry_provider k_driver_menu = nullptr;
constexpr auto k_map = ignore_mode::map;
constexpr auto k_known_names = ignore_mode::skip_known_names;
constexpr auto k_skip = ignore_mode::skip;

// Links point one way: 0x07F2D208 names V4L2_CID_PRIVACY, whose own row has link 0. The conversion
// can sit at either end of a pair. For exposure the linking row V4L2_CID_EXPOSURE_ABSOLUTE
// converts and 0x07F2D201 passes as it is; for gain the linking row V4L2_CID_GAIN passes as it is
// and 0x07F2D204 converts. Three ids share TriggerOperation, and two of them link to 0x07F2D235.
const main_row k_main_rows[] = {
    {V4L2_CID_BRIGHTNESS, 0, "BlackLevel", k_float, k_as_is, k_driver_menu, k_map},
    {V4L2_CID_CONTRAST, 0, "Contrast", k_int, k_as_is, k_driver_menu, k_map},
    {V4L2_CID_SATURATION, 0, "Saturation", k_float, k_converted, k_driver_menu, k_map},
    {V4L2_CID_HUE, 0, "Hue", k_float, k_as_is, k_driver_menu, k_map},
    {V4L2_CID_GAMMA, 0, "Gamma", k_float, k_converted, k_driver_menu, k_map},
    {V4L2_CID_SHARPNESS, 0, "Sharpness", k_int, k_as_is, k_driver_menu, k_map},
    {V4L2_CID_EXPOSURE_ABSOLUTE, 0x07F2D201, "ExposureTime", k_float, k_converted, k_driver_menu, k_map},
    {0x07F2D201, 0, "ExposureTime", k_float, k_as_is, k_driver_menu, k_map},
    {0x07F2D253, 0, "ExposureAutoHighlightReduction", k_bool, k_as_is, k_driver_menu, k_map},
    {V4L2_CID_GAIN, 0x07F2D204, "Gain", k_float, k_as_is, k_driver_menu, k_map},
    {0x07F2D204, 0, "Gain", k_float, k_converted, k_driver_menu, k_map},
    {0x07F2D205, 0, "GainAuto", k_enum, k_as_is, v4l2::off_continuous_entries, k_map},
    {0x07F2D259, 0, "GainAutoLowerLimit", k_float, k_as_is, k_driver_menu, k_map},
    {0x07F2D260, 0, "GainAutoUpperLimit", k_float, k_as_is, k_driver_menu, k_map},
    {V4L2_CID_PRIVACY, 0, "TriggerMode", k_enum, k_as_is, v4l2::off_on_entries, k_map},
    {0x07F2D208, V4L2_CID_PRIVACY, "TriggerMode", k_enum, k_as_is, v4l2::off_on_entries, k_map},
    {0x07F2D209, 0, "TriggerSoftware", k_command, k_as_is, k_driver_menu, k_map},
    {0x07F2D210, 0x07F2D272, "TriggerDelay", k_float, k_as_is, k_driver_menu, k_map},
    {0x07F2D211, 0, "StrobeEnable", k_enum, k_as_is, v4l2::off_on_entries, k_map},
    {0x07F2D212, 0, "StrobePolarity", k_enum, k_as_is, v4l2::active_high_low_entries, k_map},
    {0x07F2D213, 0, "StrobeOperation", k_enum, k_as_is, v4l2::fixed_duration_exposure_entries, k_map},
    {0x07F2D214, 0, "StrobeDuration", k_int, k_as_is, k_driver_menu, k_map},
    {0x07F2D215, 0, "StrobeDelay", k_int, k_as_is, k_driver_menu, k_map},
    {0x07F2D216, 0, "GPOut", k_int, k_as_is, k_driver_menu, k_map},
    {0x07F2D217, 0, "GPIn", k_int, k_as_is, k_driver_menu, k_map},
    {0x07F2D218, 0, "", k_int, k_as_is, k_driver_menu, k_known_names},
    {0x07F2D219, 0, "", k_int, k_as_is, k_driver_menu, k_known_names},
    {0x07F2D220, 0, "", k_int, k_as_is, k_driver_menu, k_skip},
    {0x07F2D927, 0, "OffsetX", k_int, k_as_is, k_driver_menu, k_map},
    {0x07F2D928, 0, "OffsetY", k_int, k_as_is, k_driver_menu, k_map},
    {V4L2_CID_FOCUS_ABSOLUTE, 0, "Focus", k_int, k_as_is, k_driver_menu, k_map},
    {0x07F2D234, 0, "TriggerActivation", k_enum, k_as_is, v4l2::rising_falling_entries, k_map},
    {0x07F2D235, 0, "TriggerOperation", k_enum, k_as_is, k_driver_menu, k_map},
    {0x07F2D92A, 0x07F2D235, "TriggerOperation", k_enum, k_as_is, v4l2::default_global_reset_entries, k_map},
    {0x07F2D261, 0x07F2D235, "TriggerOperation", k_enum, k_as_is, v4l2::default_global_reset_entries, k_map},
    {0x07F2D236, 0, "TriggerSelector", k_enum, k_as_is, k_driver_menu, k_map},
    {0x07F2D237, 0, "AcquisitionBurstFrameCount", k_int, k_as_is, k_driver_menu, k_map},
    {0x07F2D238, 0, "TriggerDebouncer", k_float, k_as_is, k_driver_menu, k_map},
    {0x07F2D239, 0, "TriggerMask", k_float, k_as_is, k_driver_menu, k_map},
    {0x07F2D240, 0, "TriggerDenoise", k_float, k_as_is, k_driver_menu, k_map},
    {0x07F2D272, 0, "TriggerDelay", k_float, k_converted, k_driver_menu, k_map},
    {0x07F2D262, 0, "IMXLowLatencyTriggerMode", k_bool, k_as_is, k_driver_menu, k_map},
    {0x07F2D251, 0, "ReverseX", k_bool, k_as_is, k_driver_menu, k_map},
    {0x07F2D252, 0, "ReverseY", k_bool, k_as_is, k_driver_menu, k_map},
    {0x07F2D257, 0, "", k_int, k_as_is, k_driver_menu, k_skip},
    {0x07F2D920, 0, "", k_int, k_as_is, k_driver_menu, k_known_names},
    {0x07F2D921, 0, "", k_int, k_as_is, k_driver_menu, k_skip},
    {0x07F2D922, 0, "", k_int, k_as_is, k_driver_menu, k_skip},
    {0x07F2D923, 0, "", k_int, k_as_is, k_driver_menu, k_skip},
    {0x07F2D925, 0, "", k_int, k_as_is, k_driver_menu, k_known_names},
    {0x07F2D929, 0, "", k_int, k_as_is, k_driver_menu, k_known_names},
};
// A row lost from or added to the list above stops the build, before the list is compared with the
// real table.
static_assert(std::size(k_main_rows) == 51, "the device layer knows 51 controls in its main table");

TEST(CtrlMappingTable, MainRowsAreTheKnownControlsInLookupOrder)
{
    const auto rows = v4l2::main_ctrl_mappings();
    // A size mismatch must end the test here, because the loop runs to the size of the real table
    // and uses the same index on k_main_rows.
    ASSERT_EQ(rows.size(), std::size(k_main_rows));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const v4l2::v4l2_genicam_mapping& row = rows[i];
        const main_row& want = k_main_rows[i];
        // Adds the row to each failure message of this pass. The row number counts from 1 and is
        // streamed before std::hex, so it stays decimal while the id is printed in hex.
        SCOPED_TRACE(::testing::Message() << "row " << i + 1 << " (0x" << std::hex << want.id << ")");
        EXPECT_EQ(row.id, want.id);
        EXPECT_EQ(row.linked_id, want.linked_id);
        EXPECT_EQ(row.feature_name, want.feature);
        // Rows without a feature have k_int in the list only to fill the field, so their kind is
        // not compared.
        if (row.has_feature()) {
            EXPECT_EQ(row.kind, want.kind);
        }
        EXPECT_EQ(row.entries, want.entries);
        EXPECT_EQ(row.ignore, want.ignore);
        const v4l2::ctrl_value_converter& converter = row.float_conversion.converter;
        // Only the presence of a converter is compared, and a row must have both directions or
        // neither. The numbers that converters produce are checked by CtrlValueTest.
        EXPECT_EQ(converter.to_feature != nullptr, want.converts);
        EXPECT_EQ(converter.to_v4l2 != nullptr, want.converts);
        // The main table overrides no converted range value.
        EXPECT_FALSE(row.float_conversion.minimum || row.float_conversion.maximum || row.float_conversion.increment
                     || row.float_conversion.default_value);
        // The to_feature side of the integer converter is left to the next test, which checks it
        // for the whole table.
        EXPECT_FALSE(row.int_conversion.converter.to_v4l2 || row.int_conversion.minimum || row.int_conversion.maximum
                     || row.int_conversion.increment || row.int_conversion.default_value);
    }
}

// Holds rules that apply to the table as a whole, so they keep guarding new rows whatever values
// those rows have.
TEST(CtrlMappingTable, HoldsFiftyOneRowsAndOnlyFeaturelessRowsIgnore)
{
    const auto rows = v4l2::main_ctrl_mappings();
    ASSERT_EQ(rows.size(), 51U);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        // Works in both directions: a row with a feature must be mapped, and a row without one
        // must use one of the two skip modes.
        EXPECT_EQ(row.has_feature(), row.ignore == ignore_mode::map);
        EXPECT_FALSE(row.int_conversion.converter.to_feature);   // no row converts integers
        // An enumeration may have no provider, as the rows 0x07F2D235 and 0x07F2D236 do; calling
        // the null pointer is avoided for them.
        if (row.kind == feature_kind::enumeration && row.entries != nullptr) {
            EXPECT_EQ(row.entries().size(), 2U);
        }
    }
    // The duplicate TriggerOperation rows answer the first one.
    EXPECT_EQ(v4l2::find_ctrl_mapping(0, 0x07F2D235).row->entries, nullptr);
}

TEST(CtrlMappingTable, ModelFamilyFollowsTheProductIdWithBit8Ignored)
{
    // Bit 8 is the 0x100 bit. It makes no difference for families 1 to 3, so 0x8207 and 0x8307
    // both give 1, but it does for family 4: 0x9C87 gives 4 and 0x9D87 gives 0. Near misses such
    // as 0x8206 and 0x8217, as well as 0 and -1, give 0.
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {0x8207, 1}, {0x8307, 1}, {0x8208, 2}, {0x8308, 2}, {0x8202, 3}, {0x8302, 3},
        {0x9C87, 4}, {0x9D87, 0}, {0x8206, 0}, {0x8217, 0}, {0, 0}, {-1, 0},
    };
    for (const auto& [pid, family] : cases)
        EXPECT_EQ(v4l2::model_family_from_product_id(pid), family) << std::hex << pid;
}

TEST(CtrlMappingTable, HasQueriedCtrlLooksAtEveryReportedId)
{
    // The wanted id is put in the second entry, so a search that stopped after the first one would
    // fail. An empty list must answer false for an id that the filled list does contain.
    std::vector<v4l2_queryctrl> queried(2);
    queried[0].id = V4L2_CID_GAIN;
    queried[1].id = 0x07F2D204;
    EXPECT_TRUE(v4l2::has_queried_ctrl(queried, 0x07F2D204));
    EXPECT_FALSE(v4l2::has_queried_ctrl(queried, 0x07F2D201));
    EXPECT_FALSE(v4l2::has_queried_ctrl({}, V4L2_CID_GAIN));
}

// Shortcut for tests that need a row and not the whole lookup answer. The caller must ask for a
// control that has a row: the EXPECT reports a null pointer but does not end the function, and
// ASSERT_NE cannot be used in a function that returns a value. The reference is to the row that
// the lookup found, not to a copy.
const v4l2::v4l2_genicam_mapping& row_of(std::int32_t family, std::uint32_t id)
{
    const auto* row = v4l2::find_ctrl_mapping(family, id).row;
    EXPECT_NE(row, nullptr);
    return *row;
}

// Reading and writing have separate numbers, so the write side can use values that fall between
// two control steps and show the rounding.
struct value_case {
    const char* name;
    std::int32_t family;
    std::uint32_t id;
    std::int64_t v4l2_value;
    double feature_value;       // what v4l2_value reads as
    double written;             // a feature value to write
    std::int64_t written_v4l2;  // what it becomes
};

// Linear rows: exposure has 100 per unit, so 156 reads as 15600, and 1234.5 is 12.345 units and
// writes 12, while 1250 is 12.5 units and writes 13. The delay 0.25 is 2.5 tenths and becomes 3.
// Gain in families 1 to 3 is logarithmic around a unity value of 4, 32 or 16: family 1 reads 8 as
// 20*log10(8/4), about 6.02 dB, and writes 6 dB as 4*10^(6/20), about 7.98, which rounds to 8.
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
    // Both directions are asserted before the first call, since calling a missing converter would
    // end the whole run and not just this case.
    ASSERT_NE(converter.to_feature, nullptr);
    ASSERT_NE(converter.to_v4l2, nullptr);
    // The decibel rows go through a logarithm, so reading allows a small error. Writing yields an
    // integer and is compared exactly.
    EXPECT_NEAR(converter.to_feature(param.v4l2_value), param.feature_value, 1e-9);
    EXPECT_EQ(converter.to_v4l2(param.written), param.written_v4l2);
}

INSTANTIATE_TEST_SUITE_P(Table, CtrlValueTest, ::testing::ValuesIn(k_value_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Converting a double that does not fit into a 64-bit integer is undefined in C++, so the limits
// have to be applied before the cast. Exposure serves as the example because it divides by 100
// first.
TEST(CtrlValueConversion, ClientValuesOutsideEveryRangeSaturateInsteadOfOverflowing)
{
    const auto& exposure = row_of(0, V4L2_CID_EXPOSURE_ABSOLUTE).float_conversion.converter;
    EXPECT_EQ(exposure.to_v4l2(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(exposure.to_v4l2(-1e300), std::numeric_limits<std::int64_t>::min());
    // NaN is neither above nor below a limit, so clamping by comparison does not catch it; the
    // expected answer is 0.
    EXPECT_EQ(exposure.to_v4l2(std::nan("")), 0);
    // Exactly 2^63 units is already one past the largest value.
    EXPECT_EQ(exposure.to_v4l2(std::ldexp(25.0, 65)), std::numeric_limits<std::int64_t>::max());
    // 25 * 2^65 equals 100 * 2^63, so dividing by 100 leaves exactly 2^63. With a minus sign that
    // is the smallest 64-bit value itself, while the largest is 2^63 - 1.
    EXPECT_EQ(exposure.to_v4l2(-std::ldexp(25.0, 65)), std::numeric_limits<std::int64_t>::min());
}

// The four numbers passed are minimum, maximum, increment and default, in the order of
// converted_range. The increment is converted like any other value and not as a difference, which
// is why logarithmic rows need a fixed one.
TEST(CtrlRangeConversion, ConvertsEachValueItselfThenAppliesOverrides)
{
    // No value is fixed in this record, so all four are simply multiplied by 100: 1, 10000, 1 and
    // 156 become 100, 1000000, 100 and 15600.
    const auto exposure = v4l2::convert_float_range(row_of(0, V4L2_CID_EXPOSURE_ABSOLUTE).float_conversion, 1,
                                                    10000, 1, 156);
    EXPECT_EQ(exposure, (v4l2::converted_range<double>{100.0, 1000000.0, 100.0, 15600.0}));

    // Unity is 4, so the minimum 4 reads as 0 dB and the maximum 64 as 20*log10(16), about 24.08
    // dB. The increment 1 would read as about -12 dB and the default 16 as about 12 dB; the record
    // replaces them with 0.1 and 0.
    const auto gain1 = v4l2::convert_float_range(row_of(1, V4L2_CID_GAIN).float_conversion, 4, 64, 1, 16);
    EXPECT_DOUBLE_EQ(gain1.minimum, 0.0);
    EXPECT_NEAR(gain1.maximum, 24.0824, 1e-4);
    EXPECT_DOUBLE_EQ(gain1.increment, 0.1);
    EXPECT_DOUBLE_EQ(gain1.default_value, 0.0);

    const auto gain2 = v4l2::convert_float_range(row_of(2, V4L2_CID_GAIN).float_conversion, 1, 256, 1, 32);
    EXPECT_DOUBLE_EQ(gain2.minimum, 0.0);   // overridden: V4L2 minimum 1 would read as -30 dB
    // This one is converted, not fixed: 256 is 8 times the unity value 32, and 20*log10(8) is
    // about 18.06 dB.
    EXPECT_NEAR(gain2.maximum, 18.0618, 1e-4);

    const auto gain4 = v4l2::convert_float_range(row_of(4, V4L2_CID_GAIN).float_conversion, 13, 130, 1, 13);
    EXPECT_DOUBLE_EQ(gain4.increment, 0.13);
    EXPECT_NEAR(gain4.maximum, 10.0, 1e-12);

    // Without a conversion the numbers pass unchanged.
    const auto contrast = v4l2::convert_int_range({}, -5, 5, 1, 0);
    EXPECT_EQ(contrast, (v4l2::converted_range<std::int64_t>{-5, 5, 1, 0}));
}

// The main table holds no integer converter, so the record is built by hand to reach this path.
TEST(CtrlRangeConversion, IntegerRecordsTruncateAndTakeOverrides)
{
    v4l2::int_range_conversion conversion;
    conversion.converter.to_feature = [](std::int64_t v) { return static_cast<double>(v) * 0.75; };
    // Takes the place of the converted maximum, which would be 10 * 0.75 = 7.5, cut to 7.
    conversion.maximum = 50;
    const auto range = v4l2::convert_int_range(conversion, -3, 10, 3, 5);
    // The fraction is dropped toward zero, without rounding: -3 gives -2.25 and then -2, the
    // increment 3 gives 2.25 and then 2, and the default 5 gives 3.75 and then 3.
    EXPECT_EQ(range, (v4l2::converted_range<std::int64_t>{-2, 50, 2, 3}));
}

// The value of an entry is what a control holds, so swapping two names would reverse the meaning
// of a setting without any other error.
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
    // The vectors are compared whole, so an extra entry, another order or a changed number fails
    // as well as a changed name.
    for (const auto& [make, first, second] : cases)
        EXPECT_EQ(make(), (std::vector<v4l2::menu_entry>{{0, first}, {1, second}}));
    // Ties two providers to the rows that use them; these are function pointers, so nothing is
    // called here.
    EXPECT_EQ(row_of(0, 0x07F2D205).entries, v4l2::off_continuous_entries);
    EXPECT_EQ(row_of(0, 0x07F2D213).entries, v4l2::fixed_duration_exposure_entries);
}

} // namespace

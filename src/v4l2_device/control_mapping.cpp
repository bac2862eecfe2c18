/*
 * Finds the feature row for a V4L2 control id and converts the control's range into feature units.
 * The family number derived from the USB product id selects a short override table; a lookup
 * searches that one first and the main table second, and returns a pointer into constant storage.
 * The range functions then run the row's converter over the driver's numbers and lay the row's
 * fixed values on top. All tables are constexpr and no state is kept between calls, so calls need
 * no order and no lock.
 */
#include "v4l2_device/control_mapping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace v4l2 {

namespace {

// 2^63, which a double holds exactly. The largest int64, 2^63 - 1, has no exact double and would
// round up to this value, so the limit is written as a power of two.
constexpr double k_two_pow_63 = 9.2233720368547758e18;

// Conversions saturate, so a feature value from a client can never make a
// conversion to an integer undefined.
template <class Round>
std::int64_t saturate_to_int64(double value, Round round) noexcept
{
    // NaN compares false with everything, so it would slip past both range checks below and reach
    // the integer conversion.
    if (std::isnan(value))
        return 0;
    // The comparison includes equality because 2^63 itself is already one too large for an int64.
    if (value >= k_two_pow_63)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -k_two_pow_63)
        return std::numeric_limits<std::int64_t>::min();
    // Only finite values strictly between -2^63 and 2^63 arrive here, which is what makes the
    // caller's cast or llround defined.
    return round(value);
}

// Halves away from zero.
std::int64_t nearest(double value) noexcept
{
    return saturate_to_int64(value, [](double v) { return static_cast<std::int64_t>(std::llround(v)); });
}

// Drops the fraction toward zero: 2.9 becomes 2 and -2.9 becomes -2.
std::int64_t truncate_to_int(double value) noexcept
{
    return saturate_to_int64(value, [](double v) { return static_cast<std::int64_t>(v); });
}

// Percent against a raw scale on which 64 is 100 %: 50 becomes 32, and 32 * 0.015625 * 100 gives
// 50 again. One raw step is therefore 1.5625 %.
constexpr ctrl_value_converter k_saturation{
    [](double x) { return nearest(x / 100.0 * 64.0); },
    [](std::int64_t v) { return static_cast<double>(v) * 0.015625 * 100.0; },
};
// Raw values count hundredths: a feature value of 2.2 is sent as 220.
constexpr ctrl_value_converter k_hundredths{
    [](double x) { return nearest(x * 100.0); },
    [](std::int64_t v) { return static_cast<double>(v) / 100.0; },
};
// V4L2's absolute exposure counts 100 µs units; the feature is in µs.
constexpr ctrl_value_converter k_exposure_100us{
    [](double x) { return nearest(x / 100.0); },
    [](std::int64_t v) { return static_cast<double>(v) * 100.0; },
};
// Raw values count tenths: 1.5 is sent as 15.
constexpr ctrl_value_converter k_tenths{
    [](double x) { return nearest(x * 10.0); },
    [](std::int64_t v) { return static_cast<double>(v) / 10.0; },
};

// Sensor gains in dB; each series has its own unity gain in V4L2 units.
constexpr ctrl_value_converter k_gain_db_unity_4{
    [](double x) { return nearest(std::pow(10.0, x / 20.0) * 4.0); },
    [](std::int64_t v) { return 20.0 * std::log10(static_cast<double>(v) * 0.25); },
};
// Amplitude scale, a factor of ten per 20 dB: 0 dB is raw 32, and 6 dB is 1.995 * 32, rounded to
// 64, which reads back as 6.02 dB. The factor 0.03125 is 1/32 and must stay the inverse of the one
// in the other direction.
constexpr ctrl_value_converter k_gain_db_unity_32{
    [](double x) { return nearest(std::pow(10.0, x / 20.0) * 32.0); },
    [](std::int64_t v) { return 20.0 * std::log10(static_cast<double>(v) * 0.03125); },
};
// Same scale with unity at 16: 20 dB is raw 160.
constexpr ctrl_value_converter k_gain_db_unity_16{
    [](double x) { return nearest(std::pow(10.0, x / 20.0) * 16.0); },
    [](std::int64_t v) { return 20.0 * std::log10(static_cast<double>(v) * 0.0625); },
};
// Power scale, a factor of ten per 10 dB instead of 20: 10 dB is raw 130.
constexpr ctrl_value_converter k_gain_power_db_unity_13{
    [](double x) { return nearest(std::pow(10.0, x / 10.0) * 13.0); },
    [](std::int64_t v) { return 10.0 * std::log10(static_cast<double>(v) / 13.0); },
};

// Builds a row without range overrides or entries. The converter goes into the float conversion
// only; the integer conversion stays empty, so integer rows pass raw values through.
constexpr v4l2_genicam_mapping feature(std::uint32_t id, std::string_view name, feature_kind kind,
                                       std::uint32_t linked_id = 0, ctrl_value_converter converter = {})
{
    return {.id = id,
            .linked_id = linked_id,
            .feature_name = name,
            .kind = kind,
            .float_conversion = {.converter = converter, .minimum = {}, .maximum = {}, .increment = {},
                                 .default_value = {}},
            .int_conversion = {},
            .entries = nullptr,
            .ignore = ignore_mode::map};
}

// A null provider is allowed and stays null in the row, as for TriggerSelector.
constexpr v4l2_genicam_mapping enumeration(std::uint32_t id, std::string_view name, entry_provider entries,
                                           std::uint32_t linked_id = 0)
{
    auto row = feature(id, name, feature_kind::enumeration, linked_id);
    row.entries = entries;
    return row;
}

// The feature name stays empty, so has_feature is false and a lookup reports the mode without a
// row pointer.
constexpr v4l2_genicam_mapping ignored(std::uint32_t id, ignore_mode mode)
{
    v4l2_genicam_mapping row{};
    row.id = id;
    row.ignore = mode;
    return row;
}

// The increment is mandatory because a converted step means nothing on a logarithmic scale: a raw
// step of 1 with unity at 4 would come out as -12.04 dB. The default is fixed at 0 dB, which is
// unity gain.
constexpr v4l2_genicam_mapping gain_override(ctrl_value_converter converter, std::optional<double> minimum,
                                             double increment)
{
    // The linked id is 0 here, unlike in the main table's gain row, so a family with an override
    // is not pointed to 0x07F2D204.
    auto row = feature(V4L2_CID_GAIN, "Gain", feature_kind::floating, 0, converter);
    row.float_conversion.minimum = minimum;
    row.float_conversion.increment = increment;
    row.float_conversion.default_value = 0.0;
    return row;
}

using kind = feature_kind;
constexpr auto k_skip_known = ignore_mode::skip_known_names;
constexpr auto k_skip = ignore_mode::skip;

// The size is spelled out: a row too many does not compile, but a row too few leaves a blank one
// with id 0, so change the count with the rows. Several ids share a feature name, such as the two
// ExposureTime rows; the linked id on one names the other, which takes precedence when the device
// has both.
constexpr std::array<v4l2_genicam_mapping, 51> k_main_table{
    feature(V4L2_CID_BRIGHTNESS, "BlackLevel", kind::floating),
    feature(V4L2_CID_CONTRAST, "Contrast", kind::integer),
    feature(V4L2_CID_SATURATION, "Saturation", kind::floating, 0, k_saturation),
    feature(V4L2_CID_HUE, "Hue", kind::floating),
    feature(V4L2_CID_GAMMA, "Gamma", kind::floating, 0, k_hundredths),
    feature(V4L2_CID_SHARPNESS, "Sharpness", kind::integer),
    feature(V4L2_CID_EXPOSURE_ABSOLUTE, "ExposureTime", kind::floating, 0x07F2D201, k_exposure_100us),
    feature(0x07F2D201, "ExposureTime", kind::floating),
    feature(0x07F2D253, "ExposureAutoHighlightReduction", kind::boolean),
    feature(V4L2_CID_GAIN, "Gain", kind::floating, 0x07F2D204),
    feature(0x07F2D204, "Gain", kind::floating, 0, k_hundredths),
    enumeration(0x07F2D205, "GainAuto", off_continuous_entries),
    feature(0x07F2D259, "GainAutoLowerLimit", kind::floating),
    feature(0x07F2D260, "GainAutoUpperLimit", kind::floating),
    enumeration(V4L2_CID_PRIVACY, "TriggerMode", off_on_entries),
    enumeration(0x07F2D208, "TriggerMode", off_on_entries, V4L2_CID_PRIVACY),
    feature(0x07F2D209, "TriggerSoftware", kind::command),
    feature(0x07F2D210, "TriggerDelay", kind::floating, 0x07F2D272),
    enumeration(0x07F2D211, "StrobeEnable", off_on_entries),
    enumeration(0x07F2D212, "StrobePolarity", active_high_low_entries),
    enumeration(0x07F2D213, "StrobeOperation", fixed_duration_exposure_entries),
    feature(0x07F2D214, "StrobeDuration", kind::integer),
    feature(0x07F2D215, "StrobeDelay", kind::integer),
    feature(0x07F2D216, "GPOut", kind::integer),
    feature(0x07F2D217, "GPIn", kind::integer),
    ignored(0x07F2D218, k_skip_known),
    ignored(0x07F2D219, k_skip_known),
    ignored(0x07F2D220, k_skip),
    feature(0x07F2D927, "OffsetX", kind::integer),
    feature(0x07F2D928, "OffsetY", kind::integer),
    feature(V4L2_CID_FOCUS_ABSOLUTE, "Focus", kind::integer),
    enumeration(0x07F2D234, "TriggerActivation", rising_falling_entries),
    enumeration(0x07F2D235, "TriggerOperation", nullptr),
    enumeration(0x07F2D92A, "TriggerOperation", default_global_reset_entries, 0x07F2D235),
    enumeration(0x07F2D261, "TriggerOperation", default_global_reset_entries, 0x07F2D235),
    enumeration(0x07F2D236, "TriggerSelector", nullptr),
    feature(0x07F2D237, "AcquisitionBurstFrameCount", kind::integer),
    feature(0x07F2D238, "TriggerDebouncer", kind::floating),
    feature(0x07F2D239, "TriggerMask", kind::floating),
    feature(0x07F2D240, "TriggerDenoise", kind::floating),
    feature(0x07F2D272, "TriggerDelay", kind::floating, 0, k_tenths),
    feature(0x07F2D262, "IMXLowLatencyTriggerMode", kind::boolean),
    feature(0x07F2D251, "ReverseX", kind::boolean),
    feature(0x07F2D252, "ReverseY", kind::boolean),
    ignored(0x07F2D257, k_skip),
    ignored(0x07F2D920, k_skip_known),
    ignored(0x07F2D921, k_skip),
    ignored(0x07F2D922, k_skip),
    ignored(0x07F2D923, k_skip),
    ignored(0x07F2D925, k_skip_known),
    ignored(0x07F2D929, k_skip_known),
};

// The skip rows carry the same mode as in the main table, so only the gain differs for this
// family. Its minimum is left to the driver's range.
constexpr std::array<v4l2_genicam_mapping, 4> k_family1_overrides{
    gain_override(k_gain_db_unity_4, std::nullopt, 0.1),
    ignored(0x07F2D921, k_skip),
    ignored(0x07F2D922, k_skip),
    ignored(0x07F2D923, k_skip),
};
// The minimum is pinned to 0 dB; without that, a driver minimum of raw 16 would show as -6.02 dB.
constexpr std::array<v4l2_genicam_mapping, 1> k_family2_overrides{gain_override(k_gain_db_unity_32, 0.0, 0.1)};
constexpr std::array<v4l2_genicam_mapping, 1> k_family3_overrides{gain_override(k_gain_db_unity_16, std::nullopt, 0.1)};
constexpr std::array<v4l2_genicam_mapping, 1> k_family4_overrides{
    gain_override(k_gain_power_db_unity_13, std::nullopt, 0.13)};

// The spans refer to arrays with static storage, so they stay valid after the return. An unknown
// family, 0 included, gets an empty span.
std::span<const v4l2_genicam_mapping> overrides_of(std::int32_t family) noexcept
{
    switch (family) {
    case 1: return k_family1_overrides;
    case 2: return k_family2_overrides;
    case 3: return k_family3_overrides;
    case 4: return k_family4_overrides;
    default: return {};
    }
}

// Linear search in which the first match wins. The result points into the caller's rows and lives
// as long as they do; null means the id is absent.
const v4l2_genicam_mapping* find_in(std::span<const v4l2_genicam_mapping> rows, std::uint32_t id) noexcept
{
    const auto it = std::find_if(rows.begin(), rows.end(), [id](const auto& row) { return row.id == id; });
    return it == rows.end() ? nullptr : &*it;
}

// Overrides are already in feature units and are taken as they stand, without passing through the
// converter.
template <class T, class Convert>
converted_range<T> convert_range(const range_conversion<T>& conversion, std::int64_t minimum, std::int64_t maximum,
                                 std::int64_t step, std::int64_t default_value, Convert convert) noexcept
{
    // The step is converted like a plain value, which fits only scales without an offset or
    // logarithm: a saturation step of 1 becomes 1.5625.
    converted_range<T> range{convert(minimum), convert(maximum), convert(step), convert(default_value)};
    range.minimum = conversion.minimum.value_or(range.minimum);
    range.maximum = conversion.maximum.value_or(range.maximum);
    range.increment = conversion.increment.value_or(range.increment);
    range.default_value = conversion.default_value.value_or(range.default_value);
    return range;
}

// The position fixes the value: the first name is 0, the second 1.
std::vector<menu_entry> two_entries(const char* off, const char* on)
{
    return {{0, off}, {1, on}};
}

} // namespace

std::int32_t model_family_from_product_id(std::int32_t product_id) noexcept
{
    // Bit 8 tells the USB 2 and USB 3 variants of one series apart.
    switch (product_id & ~0x100) {
    // 0x8207 and 0x8307 both end up here, since the mask clears bit 8.
    case 0x8207: return 1;
    case 0x8208: return 2;
    case 0x8202: return 3;
    default: break;
    }
    // Compares the unmasked id, so 0x9D87, which differs only in bit 8, yields 0.
    return product_id == 0x9C87 ? 4 : 0;
}

// An unknown id and an ignored one both return a null row; they differ in the mode, which is map
// for the unknown id.
ctrl_mapping_lookup find_ctrl_mapping(std::int32_t family, std::uint32_t control_id) noexcept
{
    // An override hides the main row completely, its linked id included; nothing is merged.
    const v4l2_genicam_mapping* row = find_in(overrides_of(family), control_id);
    if (row == nullptr)
        row = find_in(k_main_table, control_id);
    if (row == nullptr)
        return {};
    return {row->ignore, row->linked_id, row->has_feature() ? row : nullptr};
}

// Given a row's linked id, tells whether the superseding control is among those queried. An empty
// list gives false.
bool has_queried_ctrl(std::span<const v4l2_queryctrl> queried, std::uint32_t control_id) noexcept
{
    return std::any_of(queried.begin(), queried.end(), [control_id](const auto& q) { return q.id == control_id; });
}

converted_range<std::int64_t> convert_int_range(const int_range_conversion& conversion, std::int64_t minimum,
                                                std::int64_t maximum, std::int64_t step,
                                                std::int64_t default_value) noexcept
{
    const auto to_feature = conversion.converter.to_feature;
    return convert_range(conversion, minimum, maximum, step, default_value, [to_feature](std::int64_t v) {
        // Without a converter the integer never passes through a double, which would lose
        // exactness beyond 2^53. With one, the fraction is cut: 1.5625 becomes 1.
        return to_feature ? truncate_to_int(to_feature(v)) : v;
    });
}

// For family 2 gain, a raw maximum of 1024 becomes 20 * log10(32), about 30.1 dB, while minimum 0,
// increment 0.1 and default 0 come from the row.
converted_range<double> convert_float_range(const float_range_conversion& conversion, std::int64_t minimum,
                                            std::int64_t maximum, std::int64_t step,
                                            std::int64_t default_value) noexcept
{
    const auto to_feature = conversion.converter.to_feature;
    auto range = convert_range(conversion, minimum, maximum, step, default_value, [to_feature](std::int64_t v) {
        return to_feature ? to_feature(v) : static_cast<double>(v);
    });
    // A decibel scale turns a raw 0 into minus infinity, which no GenICam
    // document can state as a minimum.
    if (std::isinf(range.minimum) && range.minimum < 0.0)
        range.minimum = static_cast<double>(std::numeric_limits<float>::lowest());
    return range;
}

// These are functions, not constants, so that a table row can hold them as an entry_provider; each
// call builds a fresh list.
std::vector<menu_entry> rising_falling_entries() { return two_entries("RisingEdge", "FallingEdge"); }
std::vector<menu_entry> default_global_reset_entries() { return two_entries("Default", "GlobalResetRelease"); }
std::vector<menu_entry> active_high_low_entries() { return two_entries("ActiveHigh", "ActiveLow"); }
std::vector<menu_entry> fixed_duration_exposure_entries() { return two_entries("FixedDuration", "Exposure"); }
std::vector<menu_entry> off_on_entries() { return two_entries("Off", "On"); }
std::vector<menu_entry> off_continuous_entries() { return two_entries("Off", "Continuous"); }

// Family overrides are not part of this view; find_ctrl_mapping is what applies them.
std::span<const v4l2_genicam_mapping> main_ctrl_mappings() noexcept
{
    return k_main_table;
}

} // namespace v4l2

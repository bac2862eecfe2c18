#pragma once
// What the service knows about V4L2 controls: one constant row per known
// control id, saying which device feature it becomes, of which kind, and how
// its values convert; a few per-model rows that replace the gain row; the
// model family from the USB product id; and the conversion of a control's
// range. Everything here is constant; lookups may run on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <linux/videodev2.h>

namespace v4l2 {

struct menu_entry {
    std::int32_t value = 0;
    std::string name;

    bool operator==(const menu_entry&) const = default;
};

using entry_provider = std::vector<menu_entry> (*)();

// Converts between feature values and V4L2 control values. An absent
// function leaves the number unchanged apart from its type.
struct ctrl_value_converter {
    std::int64_t (*to_v4l2)(double feature_value) = nullptr;
    double (*to_feature)(std::int64_t v4l2_value) = nullptr;
};

// How a control's range becomes the feature's range: the converted V4L2
// values, each replaced by its override when one is present.
template <class T>
struct range_conversion {
    ctrl_value_converter converter;
    std::optional<T> minimum;
    std::optional<T> maximum;
    std::optional<T> increment;
    std::optional<T> default_value;
};
using float_range_conversion = range_conversion<double>;
using int_range_conversion = range_conversion<std::int64_t>;

template <class T>
struct converted_range {
    T minimum{};
    T maximum{};
    T increment{};
    T default_value{};

    bool operator==(const converted_range&) const = default;
};

enum class feature_kind : std::int32_t { boolean = 0, integer = 1, floating = 2, command = 3, enumeration = 4 };

enum class ignore_mode : std::int32_t {
    map = 0,                // build a feature from the row
    skip_known_names = 1,   // skip silently for the format state's controls, else report as unhandled
    skip = 2,               // always skip silently
};

struct v4l2_genicam_mapping {
    std::uint32_t id = 0;
    std::uint32_t linked_id = 0;            // a control that supersedes this one when the device has it
    std::string_view feature_name;          // empty: the row only carries an ignore mode
    feature_kind kind = feature_kind::integer;
    float_range_conversion float_conversion;
    int_range_conversion int_conversion;
    entry_provider entries = nullptr;       // absent: the driver's menu (or Off/On over a boolean)
    ignore_mode ignore = ignore_mode::map;

    bool has_feature() const noexcept { return !feature_name.empty(); }
};

struct ctrl_mapping_lookup {
    ignore_mode ignore = ignore_mode::map;
    std::uint32_t linked_id = 0;
    const v4l2_genicam_mapping* row = nullptr;   // set only when the row has a feature
};

// 1 to 4 for the camera series with their own gain rows, else 0.
std::int32_t model_family_from_product_id(std::int32_t product_id) noexcept;

ctrl_mapping_lookup find_ctrl_mapping(std::int32_t family, std::uint32_t control_id) noexcept;

bool has_queried_ctrl(std::span<const v4l2_queryctrl> queried, std::uint32_t control_id) noexcept;

converted_range<std::int64_t> convert_int_range(const int_range_conversion& conversion, std::int64_t minimum,
                                                std::int64_t maximum, std::int64_t step,
                                                std::int64_t default_value) noexcept;
converted_range<double> convert_float_range(const float_range_conversion& conversion, std::int64_t minimum,
                                            std::int64_t maximum, std::int64_t step,
                                            std::int64_t default_value) noexcept;

// The entries of the two-valued enumerations, values 0 and 1.
std::vector<menu_entry> rising_falling_entries();
std::vector<menu_entry> default_global_reset_entries();
std::vector<menu_entry> active_high_low_entries();
std::vector<menu_entry> fixed_duration_exposure_entries();
std::vector<menu_entry> off_on_entries();
std::vector<menu_entry> off_continuous_entries();

// The main table, in lookup order.
std::span<const v4l2_genicam_mapping> main_ctrl_mappings() noexcept;

} // namespace v4l2

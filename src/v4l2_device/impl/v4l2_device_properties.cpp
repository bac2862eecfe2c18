// The device's features built from its V4L2 controls.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "v4l2_device/impl/v4l2_device.h"
#include "v4l2_device/log_category.h"
#include "v4l2_device/product_id.h"

namespace v4l2drv::impl {

namespace {

// Controls with these two ids are dropped by create_properties even when they have a mapping row.
constexpr std::uint32_t k_offset_x_ctrl = 0x07F2D927;
constexpr std::uint32_t k_offset_y_ctrl = 0x07F2D928;

// The accessors return this so that their success and failure paths have the same type,
// std::error_code, which lambda return deduction requires. Its value 0 makes the code test false,
// and add_bool_as_enum relies on that when it reads the control at start.
std::error_code success()
{
    return {0, std::system_category()};
}

// The name field is a fixed-size array, so the scan stops at its end as well as at the first NUL
// and a completely filled field is not overrun. The view points into ctrl and must not outlive it.
std::string_view ctrl_name(const v4l2_queryctrl& ctrl)
{
    const auto* text = reinterpret_cast<const char*>(ctrl.name);
    std::size_t length = 0;
    while (length < sizeof ctrl.name && text[length] != '\0')
        ++length;
    return {text, length};
}

// The driver passes the camera's own control names through: a USB device
// chooses them, so they reach the log escaped.
std::string logged_ctrl_name(const v4l2_queryctrl& ctrl)
{
    return gds_helper::log::escaped(ctrl_name(ctrl));
}

// Compares exactly, case included. It is consulted just for controls without a mapping row whose
// lookup asks for skip_known_names; a match drops the control without a log line.
bool is_format_state_ctrl_name(std::string_view name)
{
    return name == "Binning" || name == "ROI Offset X" || name == "ROI Offset Y" || name == "ROI Auto Center";
}

// Toward zero, saturating: a conversion result outside the 64-bit range, or
// not a number, must not be undefined behaviour.
std::int64_t truncate_to_int64(double value) noexcept
{
    // NaN compares false with everything, so it would pass both range checks below and reach the
    // cast; it has to be caught first.
    if (std::isnan(value))
        return 0;
    // The literal is not representable as a double and rounds up to 2^63, so >= catches exactly
    // the values that do not fit. The next smaller double is 2^63 - 1024, which the cast can take.
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// To the nearest integer, halves away from zero, saturating: a float
// feature over an integer control without a conversion takes the control
// value nearest to what was asked (5.52 dB is 6, -5.52 dB is -6), not the
// one towards zero.
std::int64_t nearest_int64(double value) noexcept
{
    // std::round moves halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3; what is left
    // for the truncation is the NaN and range handling.
    return truncate_to_int64(std::round(value));
}

// The low 32 bits, as the feature registers carry them.
std::uint32_t low_bits(std::int64_t value) noexcept
{
    // Conversion to unsigned is modulo 2^64 and then 2^32, so negative values keep their two's
    // complement pattern: -6 becomes 0xFFFFFFFA.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

// The inverse of low_bits for values that fit 32 signed bits: 0xFFFFFFFA, that is 4294967290,
// becomes -6 again. Larger values lose their upper bits instead of saturating.
std::int32_t as_ctrl_value(std::int64_t value) noexcept
{
    return static_cast<std::int32_t>(low_bits(value));
}

// GenICam features need minimum <= maximum and a positive increment, and
// their consumers divide by the increment. Not a number fails too.
template <typename T>
bool is_consistent(const T& range) noexcept
{
    return range.minimum <= range.maximum && range.increment > 0;
}

} // namespace

// Walks the driver's controls in ascending id order and collects them all before building any
// property, because create_properties has to look up linked controls anywhere in the list.
std::expected<void, std::error_code> v4l2_device::index_properties()
{
    std::vector<v4l2_queryctrl> controls;
    std::uint32_t previous = 0;
    for (;;) {
        v4l2_queryctrl query{};
        // With this flag the driver answers with the first control whose id is above the given one
        // and writes that id back. Starting from 0 finds the first control; after 0x00980900 the
        // request carries 0x80980900 and may be answered with 0x00980901.
        query.id = previous | V4L2_CTRL_FLAG_NEXT_CTRL;
        // The end of the list shows as a failed request, so a failure of any kind ends the walk,
        // and the controls found so far are still used.
        const auto answered = m_node->ioctl(VIDIOC_QUERYCTRL, &query);
        if (!answered || *answered != 0)
            break;
        // Class entries are headings without a value, and disabled controls cannot be used. Both
        // are left out of the list but still advance the walk below.
        if ((query.flags & V4L2_CTRL_FLAG_DISABLED) == 0 && query.type != V4L2_CTRL_TYPE_CTRL_CLASS)
            controls.push_back(query);
        // A driver that does not move on would keep us here forever.
        if (query.id <= previous)
            break;
        previous = query.id;
    }
    return create_properties(controls);
}

// Turns each control into at most one property, by the mapping of the camera's model family.
// Nothing here fails as a whole: a control that cannot be served is left out and the loop goes on,
// so the result is success even when no property was made.
std::expected<void, std::error_code> v4l2_device::create_properties(const std::vector<v4l2_queryctrl>& controls)
{
    // Text that does not parse gives 0, and the family is then chosen for product id 0.
    const auto product_id = static_cast<std::int32_t>(parse_product_id(m_info.product_id));
    const auto family = v4l2::model_family_from_product_id(product_id);
    for (const auto& ctrl : controls) {
        const auto lookup = v4l2::find_ctrl_mapping(family, ctrl.id);
        // Where two controls are linked, this one gives way if its partner is in the queried list,
        // so the partner serves the feature. Without the partner, this control is used itself.
        if (lookup.linked_id != 0 && v4l2::has_queried_ctrl(controls, lookup.linked_id))
            continue;
        if (lookup.ignore == v4l2::ignore_mode::skip)
            continue;
        // From here on row may be dereferenced; every path through this block ends in continue.
        if (lookup.row == nullptr) {
            if (lookup.ignore == v4l2::ignore_mode::skip_known_names && is_format_state_ctrl_name(ctrl_name(ctrl)))
                continue;
            if (lookup.ignore != v4l2::ignore_mode::skip_known_names)
                BRUMO_LOG(spdlog::level::warn, k_category,
                          "{} Failed to find mapping entry for v4l2 ctrl id=0x{:x}, name='{}'.", m_prefix,
                          ctrl.id, logged_ctrl_name(ctrl));
            BRUMO_LOG(spdlog::level::err, k_category, "{} Unhandled property. {} {:#x} must be implemented.", m_prefix,
                      logged_ctrl_name(ctrl), ctrl.id);
            continue;
        }
        const auto& row = *lookup.row;
        if (ctrl.id == k_offset_x_ctrl || ctrl.id == k_offset_y_ctrl)
            continue;   // the format state serves the offsets
        // The mapping row decides the kind of feature, not the control's own type. The type
        // matters just for enumerations, where a boolean control has no menu to query and needs
        // its own entries.
        switch (row.kind) {
        case v4l2::feature_kind::boolean: add_boolean(ctrl, row); break;
        case v4l2::feature_kind::integer: add_integer(ctrl, row); break;
        case v4l2::feature_kind::floating: add_float(ctrl, row); break;
        case v4l2::feature_kind::command: add_command(ctrl, row); break;
        case v4l2::feature_kind::enumeration:
            if (ctrl.type == V4L2_CTRL_TYPE_BOOLEAN)
                add_bool_as_enum(ctrl, row);
            else
                add_enum(ctrl, row);
            break;
        default: break;
        }
    }
    return {};
}

// The accessors capture the id by value, since ctrl lives only as long as the caller's list, and
// capture this for the node and the log prefix. That ties them to the device object's lifetime.
void v4l2_device::add_boolean(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row)
{
    v4l2_property prop;
    prop.name = std::string(row.feature_name);
    prop.kind = v4l2_property_kind::boolean;
    const std::uint32_t id = ctrl.id;
    prop.get_bool = [this, id](bool& out) {
        const auto value = m_node->get_ctrl(id);
        if (!value) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} Error while getting bool ({}): {}", m_prefix, id,
                      value.error().message());
            return value.error();
        }
        // Any non-zero control value reads as true, while set_bool writes exactly 1 or 0. On a
        // failed read, out keeps its former value.
        out = *value != 0;
        return success();
    };
    prop.set_bool = [this, id](bool value) {
        const auto written = m_node->set_ctrl(id, value ? 1 : 0);
        if (!written) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} Error while setting bool ({}) {}", m_prefix, id,
                      written.error().message());
            return written.error();
        }
        return success();
    };
    m_properties.push_back(std::move(prop));
}

void v4l2_device::add_integer(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row)
{
    // The driver's limits are converted to feature units once, here, and checked after the
    // conversion, so a mapping that yields an unusable range also keeps the feature out.
    const auto range = v4l2::convert_int_range(row.int_conversion, ctrl.minimum, ctrl.maximum, ctrl.step,
                                               ctrl.default_value);
    if (!is_consistent(range)) {
        report_inconsistent_range(ctrl);
        return;
    }
    v4l2_property prop;
    prop.name = std::string(row.feature_name);
    prop.kind = v4l2_property_kind::integer;
    const std::uint32_t id = ctrl.id;
    // Either direction of the converter may be unset; the accessors then pass the value through
    // unconverted.
    const auto converter = row.int_conversion.converter;
    prop.get_int = [this, id, converter](std::uint32_t& out) {
        const auto value = m_node->get_ctrl(id);
        if (!value)
            return value.error();
        // A converted value is cut toward zero, so 5.9 reads as 5. Negative values come out as
        // their 32-bit pattern: -1 reads as 4294967295, and the caller has to reinterpret it.
        out = low_bits(converter.to_feature ? truncate_to_int64(converter.to_feature(*value)) : *value);
        return success();
    };
    prop.set_int = [this, id, converter](std::uint32_t value) {
        // Without a converter the pattern passes straight through: 4294967295 is widened to 64
        // bits, and as_ctrl_value then turns it into -1 for the driver.
        const std::int64_t v4l2_value = converter.to_v4l2 ? converter.to_v4l2(static_cast<double>(value)) : value;
        const auto written = m_node->set_ctrl(id, as_ctrl_value(v4l2_value));
        return written ? success() : written.error();
    };
    // The bounds stay signed 64-bit, unlike the accessors' values: a minimum of -10 is -10 here,
    // while get_int delivers the same value as 4294967286. set_int does not check against them.
    prop.int_range = {range.minimum, range.maximum, range.increment};
    m_properties.push_back(std::move(prop));
}

// Built like add_integer, but through the row's float conversion, and with rounding instead of
// truncation where no converter is set.
void v4l2_device::add_float(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row)
{
    const auto range = v4l2::convert_float_range(row.float_conversion, ctrl.minimum, ctrl.maximum, ctrl.step,
                                                 ctrl.default_value);
    if (!is_consistent(range)) {
        report_inconsistent_range(ctrl);
        return;
    }
    v4l2_property prop;
    prop.name = std::string(row.feature_name);
    prop.kind = v4l2_property_kind::floating;
    const std::uint32_t id = ctrl.id;
    const auto converter = row.float_conversion.converter;
    prop.get_float = [this, id, converter](float& out) {
        const auto value = m_node->get_ctrl(id);
        if (!value)
            return value.error();
        // A float holds 24 significant bits, so large control values lose precision: 16777217
        // reads as 16777216.
        out = static_cast<float>(converter.to_feature ? converter.to_feature(*value) : static_cast<double>(*value));
        return success();
    };
    prop.set_float = [this, id, converter](float value) {
        // The rounding applies only without a converter; with one, its result is written as it
        // comes. set_float does not clamp to float_range.
        const std::int64_t v4l2_value = converter.to_v4l2 ? converter.to_v4l2(static_cast<double>(value))
                                                          : nearest_int64(static_cast<double>(value));
        const auto written = m_node->set_ctrl(id, as_ctrl_value(v4l2_value));
        if (!written) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} Error setting float: {}", m_prefix,
                      written.error().message());
            return written.error();
        }
        return success();
    };
    prop.float_range = {range.minimum, range.maximum, range.increment};
    m_properties.push_back(std::move(prop));
}

// Logs the driver's raw limits, not the converted ones that failed the check, so the numbers may
// look consistent when the conversion caused the rejection.
void v4l2_device::report_inconsistent_range(const v4l2_queryctrl& ctrl) const
{
    BRUMO_LOG(spdlog::level::warn, k_category,
              "{} Control '{}' (id=0x{:x}) reports an inconsistent range (minimum {}, maximum {}, step {}) and is"
              " left out.",
              m_prefix, logged_ctrl_name(ctrl), ctrl.id, ctrl.minimum, ctrl.maximum, ctrl.step);
}

// Reads a control's menu index by index up to its maximum, capped at k_menu_index_limit so that a
// huge reported maximum cannot keep the loop running. The result is empty when no index could be
// read.
std::vector<v4l2::menu_entry> v4l2_device::query_menu(const v4l2_queryctrl& ctrl)
{
    std::vector<v4l2::menu_entry> entries;
    // Signed, so a maximum below 0 lists nothing and the last index cannot wrap.
    const std::int64_t last = std::min<std::int64_t>(ctrl.maximum, k_menu_index_limit - 1);
    for (std::int64_t index = 0; index <= last; ++index) {
        v4l2_querymenu item{};
        item.id = ctrl.id;
        item.index = static_cast<std::uint32_t>(index);
        // Menus may have holes, so a failing index is logged and skipped rather than ending the
        // loop. If index 1 of 0 to 2 fails, the result holds the entries 0 and 2.
        if (auto answered = m_node->ioctl(VIDIOC_QUERYMENU, &item); !answered) {
            BRUMO_LOG(spdlog::level::warn, k_category,
                      "{} VIDIOC_QUERYMENU failed for id={:x}, index={} ({})", m_prefix, ctrl.id, index,
                      answered.error().message());
            continue;
        }
        const auto* text = reinterpret_cast<const char*>(item.name);
        std::size_t length = 0;
        while (length < sizeof item.name && text[length] != '\0')
            ++length;
        std::string entry_name(text, length);
        // Only the log gets the escaped name; the entry keeps the driver's bytes unchanged.
        BRUMO_LOG(spdlog::level::info, k_category, "{} id={:x}, index={} name={}", m_prefix, ctrl.id, index,
                  gds_helper::log::escaped(entry_name));
        // Stores the control's index, not the position in the vector: the two differ after a hole,
        // and set_enum writes this number to the control.
        entries.push_back({static_cast<std::int32_t>(index), std::move(entry_name)});
    }
    // True only when the cap cut the menu short. With a maximum of -1, last is -1 too and nothing
    // is logged.
    if (ctrl.maximum > last)
        BRUMO_LOG(spdlog::level::warn, k_category,
                  "{} Menu of control '{}' (id=0x{:x}) reports maximum {}; only the first {} indexes are queried.",
                  m_prefix, logged_ctrl_name(ctrl), ctrl.id, ctrl.maximum, k_menu_index_limit);
    return entries;
}

void v4l2_device::add_enum(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row)
{
    v4l2_property prop;
    prop.name = std::string(row.feature_name);
    prop.kind = v4l2_property_kind::enumeration;
    const std::uint32_t id = ctrl.id;
    prop.get_enum = [this, id](std::uint32_t& out) {
        const auto value = m_node->get_ctrl(id);
        if (!value)
            return value.error();
        out = low_bits(*value);
        return success();
    };
    prop.set_enum = [this, id](std::uint32_t value) {
        // The value goes to the driver without a check against the entries.
        const auto written = m_node->set_ctrl(id, as_ctrl_value(value));
        return written ? success() : written.error();
    };
    // Entries given by the mapping row take precedence, and the driver's menu is then not queried
    // at all.
    if (row.entries != nullptr) {
        prop.get_entries = row.entries;
    } else {
        // Asked once; every caller gets its own copy.
        auto entries = std::make_shared<const std::vector<v4l2::menu_entry>>(query_menu(ctrl));
        // Captures the shared list but not the device, so copies of the property share one
        // immutable vector and listing the entries needs no further ioctl.
        prop.get_entries = [entries] { return *entries; };
    }
    m_properties.push_back(std::move(prop));
}

// Presents a boolean control as an enumeration with the values 0 and 1. For TriggerMode it also
// keeps m_trigger_mode in step with the control, once at creation and then after each successful
// set_enum.
void v4l2_device::add_bool_as_enum(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row)
{
    v4l2_property prop;
    prop.name = std::string(row.feature_name);
    prop.kind = v4l2_property_kind::enumeration;
    const std::uint32_t id = ctrl.id;
    // Worked out once here, so set_enum can capture a plain flag instead of comparing the name on
    // each call.
    const bool is_trigger_mode = prop.name == "TriggerMode";
    prop.get_enum = [this, id](std::uint32_t& out) {
        const auto value = m_node->get_ctrl(id);
        if (!value) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} Error while getting enum ({}): {}", m_prefix, id,
                      value.error().message());
            return value.error();
        }
        out = low_bits(*value);
        return success();
    };
    prop.set_enum = [this, id, is_trigger_mode](std::uint32_t value) {
        const auto written = m_node->set_ctrl(id, as_ctrl_value(value));
        if (!written) {
            BRUMO_LOG(spdlog::level::err, k_category, "{} Error while setting enum ({}) {}", m_prefix, id,
                      written.error().message());
            return written.error();
        }
        // Reached only after the write succeeded, so a rejected write leaves the flag at the mode
        // set before. Relaxed order is enough for the flag's own value, but it publishes no other
        // data along with it.
        if (is_trigger_mode)
            m_trigger_mode.store(value != 0, std::memory_order_relaxed);
        return success();
    };
    if (is_trigger_mode) {
        // Unreadable at start: off, so the capture loop keeps reporting
        // missing frames rather than waiting silently forever.
        std::uint32_t value = 0;
        // get_enum returns an error code that is false on success, so the flag becomes true only
        // for a successful read of a non-zero value. This must run before prop is moved into the
        // list below.
        m_trigger_mode.store(!prop.get_enum(value) && value != 0, std::memory_order_relaxed);
    }
    if (row.entries != nullptr)
        prop.get_entries = row.entries;
    else
        prop.get_entries = [] { return std::vector<v4l2::menu_entry>{{0, "Off"}, {1, "On"}}; };
    m_properties.push_back(std::move(prop));
}

void v4l2_device::add_command(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row)
{
    v4l2_property prop;
    prop.name = std::string(row.feature_name);
    prop.kind = v4l2_property_kind::command;
    // The id written is the mapping row's, not the one the driver reported in ctrl.
    const std::uint32_t id = row.id;
    (void)ctrl;
    prop.execute = [this, id] {
        // A V4L2 button control acts on the write itself and ignores the value, so 1 is merely a
        // placeholder.
        const auto written = m_node->set_ctrl(id, 1);
        return written ? success() : written.error();
    };
    m_properties.push_back(std::move(prop));
}

} // namespace v4l2drv::impl

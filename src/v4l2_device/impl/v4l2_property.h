#pragma once
// One device feature built from a V4L2 control: its name, its kind, and the
// accessors of that kind, which read and write the control through the
// device's node. Records are copied freely; their accessors stay valid as
// long as the device object that built them. Thread-safe as the node is.
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "v4l2_device/control_mapping.h"

namespace v4l2drv::impl {

enum class v4l2_property_kind : std::int32_t { none = 0, integer = 1, floating = 2, enumeration = 3, boolean = 4, command = 5 };

struct v4l2_property {
    struct int_bounds {
        std::int64_t min = 0;
        std::int64_t max = 0;
        std::int64_t increment = 1;
    };
    struct float_bounds {
        double min = 0.0;
        double max = 0.0;
        double increment = 1.0;
    };

    std::string name;
    v4l2_property_kind kind = v4l2_property_kind::none;
    // Only the accessors of the kind are set.
    std::function<std::error_code(std::uint32_t&)> get_int;
    std::function<std::error_code(std::uint32_t)> set_int;
    int_bounds int_range;
    std::function<std::error_code(float&)> get_float;
    std::function<std::error_code(float)> set_float;
    float_bounds float_range;
    std::function<std::error_code(std::uint32_t&)> get_enum;
    std::function<std::error_code(std::uint32_t)> set_enum;
    std::function<std::vector<v4l2::menu_entry>()> get_entries;
    std::function<std::error_code(bool&)> get_bool;
    std::function<std::error_code(bool)> set_bool;
    std::function<std::error_code()> execute;
};

} // namespace v4l2drv::impl

#pragma once
// The category and spdlog levels of the framework's own messages, named once
// for every source of the component.
#include "gds_helper/log.h"
#include "gds_service/log_levels.h"

namespace gds_service {

inline constexpr int k_log_category = gds_helper::log::k_category_default;
inline constexpr int k_trace = 0;
inline constexpr int k_info = 2;
inline constexpr int k_warning = 3;
inline constexpr int k_error = 4;

} // namespace gds_service

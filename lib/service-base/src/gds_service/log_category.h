#pragma once
// The log category of the framework's own messages, named once for every
// source of the component.
#include "gds_helper/log.h"

namespace gds_service {

inline constexpr int k_log_category = gds_helper::log::k_category_default;

} // namespace gds_service

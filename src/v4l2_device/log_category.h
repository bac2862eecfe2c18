#pragma once
// The log category of the V4L2 device layer's own messages, named once for
// every source of the component.
#include "gds_helper/log.h"

namespace v4l2drv {

inline constexpr int k_category = gds_helper::log::k_category_default;

} // namespace v4l2drv

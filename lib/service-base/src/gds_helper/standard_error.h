#pragma once
// A line for the operator on standard error, written past stdio (whose
// failure on a closed stream would throw) and past the loggers, which may
// have no sink at all (console output off) or be the very sink that fails.
#include <string_view>

namespace gds_helper::log {

void say_on_standard_error(std::string_view text) noexcept;

} // namespace gds_helper::log

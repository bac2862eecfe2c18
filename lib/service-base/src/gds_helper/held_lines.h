#pragma once
// Lines said before the process's loggers exist: the service reads its
// prop-init files before the settings that name the log file and its level
// are known. Once a process asks for it, such lines wait here, and
// setup_logging logs them through the loggers it makes, so that they get
// the usual line format, reach the log file and obey the level set then.
// Otherwise, and once the loggers exist, a line is logged at once.
// Thread-safe.
#include <source_location>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace gds_helper::log {

// From now until log_held_lines (or tell_held_lines), lines said before the
// loggers exist wait.
void hold_early_lines();
void log_or_hold(spdlog::level::level_enum level, int category, std::string text,
                 std::source_location site = std::source_location::current());
// The same for a line the operator must see whatever the level: when it is
// logged it is also said on standard error, as "<name>: <text>" with the
// name of the log that log_held_lines sets up; a line not held, just the
// text.
void log_or_hold_told(spdlog::level::level_enum level, int category, std::string text,
                      std::source_location site = std::source_location::current());
// Logs the held lines in the order they were said, forgets them, and holds
// no more. `name`: the log's, for the told lines.
void log_held_lines(std::string_view name = {});
// For a start that ends before its log is set up (a help request, a command
// line it refuses): says the held lines the operator must see on standard
// error, as log_held_lines does, drops the others, and holds no more.
void tell_held_lines(std::string_view name);

} // namespace gds_helper::log

#pragma once
// Routes the GenICam library's diagnostics (level 1 error, 2 warning) into
// the default logger as "GenICam: <text>". The log set-up installs both
// functions as the library's sink; they may be called from any thread.
#include <source_location>
#include <string>

#include <spdlog/logger.h>

namespace gds_helper::log {

using logger_getter = spdlog::logger* (*)() noexcept;

// The logger the bridge writes to; null (the initial value) mutes it.
void set_genicam_logger_getter(logger_getter getter) noexcept;

// Which library levels the default logger's level lets through.
bool genicam_log_filter(int library_level);

// Logs at error (library level 1) or warn (2) with the library's own log
// site as the source location; other levels are dropped.
void genicam_log_bridge(std::source_location where, int library_level, const std::string& text);

} // namespace gds_helper::log

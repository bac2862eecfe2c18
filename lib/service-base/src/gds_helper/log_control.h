#pragma once
// Keeps the console and file sinks that the log set-up attached to the
// distributing sink. Releasing it only drops these references: the sinks stay
// attached and the loggers registered, so output continues until process
// exit. Used by the set-up on the main thread only.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "gds_shared/service_logger_entry.h"

namespace gds_helper::log {

class log_control {
public:
    log_control(std::string name, std::vector<gds_shared::service_logger_entry> entries, bool is_service);

    // On: attach a coloured stdout sink once (colours only on a terminal).
    // Off: detach it.
    void set_console_sink(bool on);
    // Non-empty: open the file for appending, unless a file sink exists
    // already (the first file stays). Empty: detach the file sink. A file
    // that cannot be opened is logged and leaves the control without a file.
    void create_file_sink(const std::string& path);

    const std::string& name() const noexcept { return m_name; }
    const std::vector<gds_shared::service_logger_entry>& entries() const noexcept { return m_entries; }
    bool is_service() const noexcept { return m_is_service; }
    const std::shared_ptr<spdlog::sinks::stdout_color_sink_mt>& console_sink() const noexcept { return m_console_sink; }
    const std::shared_ptr<spdlog::sinks::basic_file_sink_mt>& file_sink() const noexcept { return m_file_sink; }

private:
    std::string m_name;                                   // fills "{}" in both patterns
    std::vector<gds_shared::service_logger_entry> m_entries;
    std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> m_console_sink;   // empty when console output is off
    std::shared_ptr<spdlog::sinks::basic_file_sink_mt> m_file_sink;        // empty when no file is open
    bool m_is_service;
};

// Patterns with the control's name in place of "{}".
std::string console_pattern(std::string_view name);
std::string file_pattern(std::string_view name);

} // namespace gds_helper::log

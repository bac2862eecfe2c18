#pragma once
// Keeps the console and file sinks that the log set-up attached to the
// distributing sink. Releasing it only drops these references: the sinks stay
// attached and the loggers registered, so output continues until process
// exit. Used by the set-up on the main thread only.
//
// The service's log file has a bound on disk, whatever its clients make it
// write (any client may raise its level to trace): the file at the given
// path is the current log, appended to at start; once it holds the bound's
// bytes it becomes NAME.1.EXT ("service.log": "service.1.log"), the older
// ones move up by one, and the oldest goes (log_file_sink). A producer's
// file, which several consumer processes may share, is appended to without a
// bound.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "gds_helper/console_output_sink.h"
#include "gds_helper/log_file_sink.h"
#include "gds_shared/service_logger_entry.h"

namespace gds_helper::log {

// 40 MiB on disk at most: the current file and three older ones of 10 MiB.
inline constexpr log_file_bound k_service_log_file_bound{std::size_t{10} << 20, 3};

class log_control {
public:
    // The bound applies to a service's file only.
    log_control(std::string name, std::vector<gds_shared::service_logger_entry> entries, bool is_service,
                log_file_bound file_bound = k_service_log_file_bound);

    // On: attach a coloured stdout sink once (colours only on a terminal),
    // which drops its lines once standard output's reader has gone and says
    // so in the log file (console_output_sink.h). Off: detach it.
    void set_console_sink(bool on);
    // Non-empty: reach and hold the file's folder (held_folder.h), then open
    // the file for appending (a service's within its bound, after removing
    // the empty next files a crash of its rotation left), unless a file sink
    // exists already (the first file stays). Empty: detach the file sink.
    // Another user's entry at the path in a folder others can write is
    // replaced by a new file, with a warning naming its owner; a trusted
    // owner's entry this process may not write stays (log_file::open_at). A
    // folder that cannot be reached or a file that cannot be opened is
    // logged, said once on standard error, and leaves the control without a
    // file: a producer runs on without its log file.
    void create_file_sink(const std::string& path);

    const std::string& name() const noexcept { return m_name; }
    const std::vector<gds_shared::service_logger_entry>& entries() const noexcept { return m_entries; }
    bool is_service() const noexcept { return m_is_service; }
    const std::shared_ptr<console_output_sink>& console_sink() const noexcept { return m_console_sink; }
    const std::shared_ptr<spdlog::sinks::sink>& file_sink() const noexcept { return m_file_sink; }
    // The path of the open file; empty without one.
    const std::string& file_path() const noexcept { return m_file_path; }

private:
    // create_file_sink's open; throws std::bad_alloc only before the sink is added.
    void open_file_sink(const std::string& path);

    std::string m_name;                                   // fills "{}" in both patterns
    std::vector<gds_shared::service_logger_entry> m_entries;
    std::shared_ptr<console_output_sink> m_console_sink;   // empty when console output is off
    std::shared_ptr<spdlog::sinks::sink> m_file_sink;     // empty when no file is open
    std::string m_file_path;
    bool m_is_service;
    log_file_bound m_file_bound;
};

// Patterns with the control's name in place of "{}".
std::string console_pattern(std::string_view name);
std::string file_pattern(std::string_view name);

} // namespace gds_helper::log

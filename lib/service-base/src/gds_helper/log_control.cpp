#include "gds_helper/log_control.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fcntl.h>

#include <fmt/format.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "gds_helper/log.h"
#include "gds_helper/regular_file.h"

namespace gds_helper::log {

std::string console_pattern(std::string_view name)
{
    return fmt::format("[{} %9n] [%^%7l%$] %v", name);
}

std::string file_pattern(std::string_view name)
{
    return fmt::format("[%T.%f][{} %9n] [%^%7l%$] [%28s:%-4#] %v", name);
}

log_control::log_control(std::string name, std::vector<gds_shared::service_logger_entry> entries, bool is_service,
                         log_file_bound file_bound)
    : m_name(std::move(name)), m_entries(std::move(entries)), m_is_service(is_service), m_file_bound(file_bound)
{
}

void log_control::set_console_sink(bool on)
{
    auto& table = logger_table::instance();
    if (!on) {
        if (auto sink = std::exchange(m_console_sink, nullptr))
            table.sink()->remove_sink(sink);
        return;
    }
    if (m_console_sink)
        return;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    sink->set_pattern(console_pattern(m_name));
    table.sink()->add_sink(sink);
    m_console_sink = std::move(sink);
}

std::shared_ptr<spdlog::sinks::sink> log_control::open_file_sink(const std::string& path,
                                                                 const spdlog::file_event_handlers& handlers) const
{
    if (!m_is_service)
        return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false, handlers);
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, m_file_bound.bytes_per_file,
                                                                  m_file_bound.older_files,
                                                                  /*rotate_on_open=*/false, handlers);
}

void log_control::create_file_sink(const std::string& path)
{
    auto& table = logger_table::instance();
    if (path.empty()) {
        if (auto sink = std::exchange(m_file_sink, nullptr))
            table.sink()->remove_sink(sink);
        m_file_path.clear();
        return;
    }
    if (m_file_sink)
        return;
    // The sink opens by name and would block on a FIFO.
    if (auto refused = refuse_unless_regular(path); !refused.empty()) {
        BRUMO_LOG(spdlog::level::err, k_category_default, "Failed to open log-file due to {}.", refused);
        return;
    }
    try {
        spdlog::file_event_handlers handlers;
        // spdlog opens the file without O_CLOEXEC; a producer lives in a host
        // process that may start others, which must not inherit the log file.
        handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
        };
        auto sink = open_file_sink(path, handlers);
        sink->set_pattern(file_pattern(m_name));
        table.sink()->add_sink(sink);
        m_file_sink = std::move(sink);
        m_file_path = path;
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, k_category_default, "Failed to open log-file due to {}.", e.what());
    }
}

} // namespace gds_helper::log

#include "gds_helper/console_output_sink.h"

#include <cerrno>
#include <source_location>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "gds_helper/logger_table.h"

namespace gds_helper::log {

console_output_sink::console_output_sink(std::FILE* stream)
    : m_stream(stream), m_lines(stream, spdlog::color_mode::automatic)
{
}

void console_output_sink::log(const spdlog::details::log_msg& msg)
{
    if (gone())
        return;
    // The coloured sink writes and flushes each line and reports nothing:
    // what its last write left in errno tells why the stream is in error.
    errno = 0;
    m_lines.log(msg);
    check_stream(errno);
}

void console_output_sink::flush()
{
    if (gone())
        return;
    errno = 0;
    m_lines.flush();
    check_stream(errno);
}

void console_output_sink::set_pattern(const std::string& pattern)
{
    m_lines.set_pattern(pattern);
}

void console_output_sink::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter)
{
    m_lines.set_formatter(std::move(sink_formatter));
}

void console_output_sink::set_note_sink(std::weak_ptr<spdlog::sinks::sink> note_sink)
{
    std::lock_guard lock(m_note_mutex);
    m_note_sink = std::move(note_sink);
}

void console_output_sink::check_stream(int error)
{
    if (std::ferror(m_stream) == 0)
        return;
    std::clearerr(m_stream);
    if (error != EPIPE || m_gone.exchange(true, std::memory_order_acq_rel))
        return;
    say_gone(error);
}

void console_output_sink::say_gone(int error)
{
    // Written into the note's sink itself: the loggers' sinks are locked
    // while this one writes. Like a logged line, only when the default
    // logger takes the level.
    constexpr auto level = spdlog::level::warn;
    const spdlog::logger* logger = logger_for_level(level, k_category_default);
    std::shared_ptr<spdlog::sinks::sink> note_sink;
    {
        std::lock_guard lock(m_note_mutex);
        note_sink = m_note_sink.lock();
    }
    if (logger == nullptr || !note_sink)
        return;
    const auto text = fmt::format("The console's reader has gone ({}): console lines are dropped from now on; "
                                  "this file keeps every line.",
                                  std::error_code(error, std::generic_category()).message());
    const auto site = std::source_location::current();
    const spdlog::details::log_msg note(
        spdlog::source_loc{site.file_name(), static_cast<int>(site.line()), site.function_name()}, logger->name(),
        level, text);
    note_sink->log(note);
}

} // namespace gds_helper::log

/*
 * Attaches a console and a file sink to the logger table's shared sink, and detaches them again.
 * The control keeps a reference to each, which tells whether one is attached and which to remove.
 * The console sink also holds the file sink as its note sink, so whichever is created second makes
 * that link, and detaching the file clears it.
 */
#include "gds_helper/log_control.h"

#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_file.h"
#include "gds_helper/planted_entry.h"
#include "gds_helper/standard_error.h"

namespace gds_helper::log {

std::string console_pattern(std::string_view name)
{
    // fmt fills only the "{}"; the % flags stay for spdlog. The name "svc" gives "[svc %9n]
    // [%^%7l%$] %v".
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
        // The member is emptied first, so switching off twice removes nothing the second time.
        if (auto sink = std::exchange(m_console_sink, nullptr))
            table.sink()->remove_sink(sink);
        return;
    }
    if (m_console_sink)
        return;
    auto sink = std::make_shared<console_output_sink>();
    sink->set_pattern(console_pattern(m_name));
    // May still be empty here; open_file_sink passes the file sink on once it exists.
    sink->set_note_sink(m_file_sink);
    // Added last, so no line is written before the pattern is set.
    table.sink()->add_sink(sink);
    m_console_sink = std::move(sink);
}

void log_control::create_file_sink(const std::string& path)
{
    auto& table = logger_table::instance();
    if (path.empty()) {
        if (auto sink = std::exchange(m_file_sink, nullptr))
            table.sink()->remove_sink(sink);
        m_file_path.clear();
        if (m_console_sink)
            m_console_sink->set_note_sink({});
        return;
    }
    // A second path is ignored, even a different one; an empty path must detach the first file
    // before another can open.
    if (m_file_sink)
        return;
    // Out of memory on the way (a walk, the sink): the process runs without
    // its log file, as with one it cannot open, and never ends for it.
    try {
        open_file_sink(path);
    } catch (const std::bad_alloc&) {
        // Nothing more is allocated for the line.
        say_on_standard_error(m_name);
        say_on_standard_error(": Failed to open log-file due to lack of memory.\n");
    }
}

void log_control::open_file_sink(const std::string& path)
{
    auto& table = logger_table::instance();
    auto opened = log_file::open(path, m_is_service);
    if (!opened) {
        BRUMO_LOG(spdlog::level::err, k_category_default, "Failed to open log-file due to {}.", opened.error());
        say_on_standard_error(fmt::format("{}: Failed to open log-file due to {}.\n", m_name, opened.error()));
        // The members are untouched, so a later call may try again.
        return;
    }
    // Read before the opened file is moved into the sink below.
    const auto replaced = opened->replaced;
    const auto bound = m_is_service ? std::optional(m_file_bound) : std::nullopt;
    auto sink = std::make_shared<log_file_sink>(std::move(*opened), bound, log_file_follower::k_default_interval,
                                                m_name);
    sink->set_pattern(file_pattern(m_name));
    // Whatever may fail for want of memory comes before the sink is added.
    const auto older = sink->take_away_planted_older_files();
    std::string file_path = path;
    table.sink()->add_sink(sink);
    if (m_console_sink)
        m_console_sink->set_note_sink(sink);
    // From here on only moves, which cannot throw, so sink and path change together.
    m_file_sink = std::move(sink);
    m_file_path = std::move(file_path);
    // These warnings wait until the sink is attached, so that the new file can receive them too.
    if (replaced)
        BRUMO_LOG(spdlog::level::warn, k_category_default, "{}", planted_entry_removed_text(path, *replaced));
    for (const auto& line : older)
        BRUMO_LOG(line.level, k_category_default, "{}", line.text);
}

} // namespace gds_helper::log

/*
 * Sends a line to its logger at once or queues it. hold_early_lines turns queueing on;
 * log_held_lines or tell_held_lines takes the whole queue and turns it off, the first logging
 * every line, the second only printing the told ones. One mutex guards flag and queue, and is
 * released before a line is logged or printed.
 */
#include "gds_helper/held_lines.h"

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gds_helper/logger_table.h"
#include "gds_helper/standard_error.h"

namespace gds_helper::log {

namespace {

struct held_line {
    spdlog::level::level_enum level;
    int category;
    std::string text;
    std::source_location site;
    bool told;
};

std::mutex g_mutex;
bool g_holding = false;           // guarded by g_mutex
std::vector<held_line> g_lines;   // guarded by g_mutex

void log_now(const held_line& line, std::string_view name)
{
    // Without a logger for this level and category the line misses the log, but a told line still
    // reaches standard error.
    if (spdlog::logger* logger = logger_for_level(line.level, line.category))
        logger->log(spdlog::source_loc{line.site.file_name(), static_cast<int>(line.site.line()),
                                       line.site.function_name()},
                    line.level, line.text);
    if (!line.told)
        return;
    say_on_standard_error(name.empty() ? fmt::format("{}\n", line.text) : fmt::format("{}: {}\n", name, line.text));
}

void log_or_hold_line(held_line line)
{
    {
        std::lock_guard lock(g_mutex);
        // Once the table is set up a line is logged at once, even while the flag is still on.
        if (g_holding && !logger_table::instance().is_set_up) {
            g_lines.push_back(std::move(line));
            return;
        }
    }
    log_now(line, {});
}

std::vector<held_line> take_held_lines()
{
    std::lock_guard lock(g_mutex);
    // Cleared under the same lock that empties the queue, so no later line is left waiting in it.
    g_holding = false;
    return std::exchange(g_lines, {});
}

} // namespace

void hold_early_lines()
{
    std::lock_guard lock(g_mutex);
    g_holding = true;
}

void log_or_hold(spdlog::level::level_enum level, int category, std::string text, std::source_location site)
{
    log_or_hold_line({level, category, std::move(text), site, false});
}

void log_or_hold_told(spdlog::level::level_enum level, int category, std::string text, std::source_location site)
{
    log_or_hold_line({level, category, std::move(text), site, true});
}

void log_held_lines(std::string_view name)
{
    for (const auto& line : take_held_lines())
        log_now(line, name);
}

void tell_held_lines(std::string_view name)
{
    for (const auto& line : take_held_lines()) {
        if (line.told)
            say_on_standard_error(fmt::format("{}: {}\n", name, line.text));
    }
}

} // namespace gds_helper::log

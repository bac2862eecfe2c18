#pragma once
// Routes the default and the "IPC" category of the process-wide logger table
// into rings of "<level> <text>" lines (level as spdlog names it). Writes the
// table for good: use it only in a forked child. The child starts with no
// line held to a rate: what the parent counted is written to the parent's
// loggers first, so a child's first occurrence is logged in full.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gds_helper/logger_table.h"
#include "gds_helper/throttled_lines.h"

namespace test_support {

class category_log_capture {
public:
    category_log_capture()
    {
        gds_helper::log::throttled_lines::process().flush();
        auto& table = gds_helper::log::logger_table::instance();
        table.slots[gds_helper::log::k_category_default] = make_logger("def", m_default);
        table.slots[gds_helper::log::k_category_ipc] = make_logger("IPC", m_ipc);
        table.is_set_up = true;
    }

    bool has_default(std::string_view line) const { return count(*m_default, line) > 0; }
    bool has_ipc(std::string_view line) const { return count(*m_ipc, line) > 0; }
    std::size_t default_count(std::string_view line) const { return count(*m_default, line); }
    std::vector<std::string> default_lines() const { return lines(*m_default); }
    std::vector<std::string> ipc_lines() const { return lines(*m_ipc); }
    std::size_t default_containing(std::string_view part) const { return containing(*m_default, part); }
    std::size_t ipc_containing(std::string_view part) const { return containing(*m_ipc, part); }

    void set_ipc_level(spdlog::level::level_enum level)
    {
        gds_helper::log::logger_table::instance().slots[gds_helper::log::k_category_ipc]->set_level(level);
    }

private:
    using ring = spdlog::sinks::ringbuffer_sink_mt;

    static std::shared_ptr<spdlog::logger> make_logger(const char* name, const std::shared_ptr<ring>& sink)
    {
        auto logger = std::make_shared<spdlog::logger>(name, sink);
        logger->set_level(spdlog::level::trace);
        sink->set_pattern("%l %v");
        return logger;
    }
    static std::vector<std::string> lines(ring& sink)
    {
        auto all = sink.last_formatted();
        for (auto& l : all) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
        }
        return all;
    }
    static std::size_t count(ring& sink, std::string_view line)
    {
        const auto all = lines(sink);
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    static std::size_t containing(ring& sink, std::string_view part)
    {
        const auto all = lines(sink);
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

    std::shared_ptr<ring> m_default = std::make_shared<ring>(1024);
    std::shared_ptr<ring> m_ipc = std::make_shared<ring>(1024);
};

} // namespace test_support

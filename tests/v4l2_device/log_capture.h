/*
 * Swaps spdlog's process-wide default logger for one that writes to memory, and puts the previous
 * one back on destruction. Each query copies the sink's present content, so it can be repeated and
 * consumes nothing. Since the logger is global, nested captures must end in reverse order of their
 * creation.
 */
#pragma once
// Routes the default log category into a ring buffer for the life of the
// object, so a test can check the exact lines the code wrote.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace {

class log_capture {
public:
    struct line {
        spdlog::level::level_enum level;
        std::string text;
        bool operator==(const line&) const = default;
        friend void PrintTo(const line& l, std::ostream* os) { *os << '{' << int(l.level) << ", \"" << l.text << "\"}"; }
    };

    // Once more than capacity lines are written, the oldest are lost, so a test that expects much
    // output must ask for more.
    explicit log_capture(std::size_t capacity = 64)
        : m_previous(spdlog::default_logger()),
          m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity))
    {
        auto logger = std::make_shared<spdlog::logger>("v4l2-test", m_sink);
        // Without this the logger would start at info level and drop debug and trace lines.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    ~log_capture() { spdlog::set_default_logger(m_previous); }

    std::vector<line> lines() const
    {
        std::vector<line> out;
        // The payload is only a view into the message buffer, hence the copy into a string.
        for (const auto& msg : m_sink->last_raw())
            out.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        return out;
    }
    std::size_t count_level(spdlog::level::level_enum level) const
    {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const line& l) { return l.level == level; }));
    }
    std::size_t count(std::string_view text) const
    {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const line& l) { return l.text == text; }));
    }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

} // namespace

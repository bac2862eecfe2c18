#pragma once
// Before the log set-up every log call goes to spdlog's default logger; this
// swaps in one that records into a ring of the last `capacity` messages, and
// puts the old one back when it goes, so a test can check the exact lines
// the code wrote.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace test_support {

class log_capture {
public:
    struct line {
        spdlog::level::level_enum level;
        std::string text;
        bool operator==(const line&) const = default;
        friend void PrintTo(const line& l, std::ostream* os)
        {
            *os << '{' << int(l.level) << ", \"" << l.text << "\"}";
        }
    };

    // Messages below `lowest` are not recorded.
    explicit log_capture(std::size_t capacity = 4096, spdlog::level::level_enum lowest = spdlog::level::trace)
        : m_previous(spdlog::default_logger()),
          m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity))
    {
        auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
        logger->set_level(lowest);
        spdlog::set_default_logger(std::move(logger));
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    ~log_capture() { spdlog::set_default_logger(m_previous); }

    std::vector<line> lines() const
    {
        std::vector<line> out;
        for (const auto& msg : m_sink->last_raw())
            out.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        return out;
    }

    // "<level> <text>" a line, the level as spdlog names it ("warning").
    std::vector<std::string> named_lines() const
    {
        std::vector<std::string> out;
        for (const auto& l : lines())
            out.push_back(std::string(spdlog::level::to_string_view(l.level).data(),
                                      spdlog::level::to_string_view(l.level).size()) + " " + l.text);
        return out;
    }

    // "<level> <text>" a line, the level as spdlog's one-letter name ("W").
    std::vector<std::string> lettered_lines() const
    {
        std::vector<std::string> out;
        for (const auto& l : lines())
            out.push_back(std::string(spdlog::level::to_short_c_str(l.level)) + " " + l.text);
        return out;
    }

    std::size_t count(std::string_view text) const
    {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const line& l) { return l.text == text; }));
    }

    std::size_t count_level(spdlog::level::level_enum level) const
    {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const line& l) { return l.level == level; }));
    }

    // Lines written since the last call.
    std::vector<line> take()
    {
        auto all = lines();
        std::vector<line> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_taken, all.size())), all.end());
        m_taken = all.size();
        return fresh;
    }

    // The source function of the first line with this text; empty when no
    // line has it.
    std::string function_of(std::string_view text) const
    {
        for (const auto& msg : m_sink->last_raw())
            if (std::string_view(msg.payload.data(), msg.payload.size()) == text)
                return msg.source.funcname == nullptr ? "" : msg.source.funcname;
        return "";
    }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
    std::size_t m_taken = 0;
};

} // namespace test_support

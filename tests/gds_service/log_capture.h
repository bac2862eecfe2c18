#pragma once
// Before the log set-up every log call goes to spdlog's default logger; this
// swaps in one that records, and puts the old one back.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace gds_service_test {

class log_capture {
public:
    log_capture() : m_previous(spdlog::default_logger())
    {
        auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    ~log_capture() { spdlog::set_default_logger(m_previous); }

    struct line {
        spdlog::level::level_enum level;
        std::string text;
    };

    std::vector<line> lines() const
    {
        std::vector<line> out;
        for (const auto& msg : m_sink->last_raw())
            out.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        return out;
    }

    // Lines written since the last call.
    std::vector<line> take()
    {
        auto all = lines();
        std::vector<line> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(m_taken, all.size())), all.end());
        m_taken = all.size();
        return fresh;
    }

private:
    std::shared_ptr<spdlog::logger> m_previous;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    std::size_t m_taken = 0;
};

} // namespace gds_service_test

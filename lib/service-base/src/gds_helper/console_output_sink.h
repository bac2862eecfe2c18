#pragma once
// The console's sink: spdlog's coloured sink on a stream (standard output),
// until the stream's reader has gone. A console piped into a program that
// ends early (`... | head -3`) fails every later write with EPIPE (the
// service ignores SIGPIPE, which would end it): from the first such write on
// the lines are dropped, and a warning says so once in the sink given as the
// note's place (the log file), when there is one. Any other write error
// leaves the console on: a full disk may have room again.
//
// The distributing sink calls it under its own mutex; set_note_sink may be
// called from any thread.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/details/console_globals.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>

namespace gds_helper::log {

class console_output_sink final : public spdlog::sinks::sink {
public:
    // Colours only on a terminal. The stream stays the caller's.
    explicit console_output_sink(std::FILE* stream = stdout);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

    // Where the warning goes once the stream's reader has gone; an expired
    // or empty one: nowhere.
    void set_note_sink(std::weak_ptr<spdlog::sinks::sink> note_sink);
    // True once a write found the stream's reader gone.
    bool gone() const noexcept { return m_gone.load(std::memory_order_acquire); }

private:
    // After a write or flush: a stream in error with EPIPE has lost its
    // reader. `error` is errno as the write left it.
    void check_stream(int error);
    void say_gone(int error);

    std::FILE* const m_stream;
    spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex> m_lines;
    std::atomic<bool> m_gone{false};
    std::mutex m_note_mutex;                          // guards m_note_sink
    std::weak_ptr<spdlog::sinks::sink> m_note_sink;
};

} // namespace gds_helper::log

#pragma once
// Keeps a test that reads a path where a FIFO lies from hanging for ever:
// once the bound has passed, it opens the FIFO's writing end, which lets an
// open blocked on the reading end return, and remembers that it had to.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fcntl.h>

#include "gds_helper/unique_fd.h"

namespace {

class fifo_rescue {
public:
    // A passing reader never opens the FIFO at all, so the bound only ends
    // the wait of one that blocks; it is generous for loaded sanitizer runs.
    explicit fifo_rescue(std::filesystem::path fifo, std::chrono::seconds bound = std::chrono::seconds(20))
        : m_fifo(std::move(fifo)), m_bound(bound), m_thread([this](std::stop_token stop) { watch(stop); })
    {
    }
    ~fifo_rescue() { finish(); }
    fifo_rescue(const fifo_rescue&) = delete;
    fifo_rescue& operator=(const fifo_rescue&) = delete;

    // Ends the watch; true when a reader had blocked and had to be freed.
    bool finish()
    {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
        return m_rescued.load();
    }

private:
    void watch(const std::stop_token& stop)
    {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, stop, m_bound, [] { return false; }) || stop.stop_requested())
            return;
        m_rescued = true;
        // A blocked reader counts as the FIFO's reader, so this open succeeds
        // and frees it; tried again until the test ends, for a later reader.
        while (!wake.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; }) &&
               !stop.stop_requested()) {
            const gds_helper::unique_fd writer(::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
    }

    std::filesystem::path m_fifo;
    std::chrono::seconds m_bound;
    std::atomic<bool> m_rescued{false};
    std::jthread m_thread;   // last: it starts with the members above set
};

} // namespace

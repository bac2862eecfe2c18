#pragma once
// Log lines of the comm thread that a client can cause at will (refusals,
// malformed announces, its comings and goings), held to a rate by a
// gds_helper::log::log_rate_limiter. The caller writes a line in full when
// admit() says so; the counts of the rest are written by the owner's
// summary function, from a timer on the comm thread's event loop once each
// interval ends, and for what is left when this goes.
// Comm thread only; destroyed only while its io_context is not running.
#include <chrono>
#include <cstddef>
#include <functional>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "gds_helper/log_rate_limiter.h"

namespace ipc_rpc::server::impl {

class throttled_log {
public:
    using limiter = gds_helper::log::log_rate_limiter;
    using summary_writer = std::function<void(const limiter::folded&)>;

    throttled_log(asio::io_context& io, std::chrono::steady_clock::duration interval, summary_writer write);
    throttled_log(const throttled_log&) = delete;
    throttled_log& operator=(const throttled_log&) = delete;
    // Writes the counts still open.
    ~throttled_log();

    // True when the occurrence is to be logged in full now.
    bool admit(const limiter::key& k, std::size_t lines_per_interval = 1);

private:
    void arm();
    void on_timer();

    limiter m_limiter;
    summary_writer m_write;
    asio::steady_timer m_timer;
    bool m_armed = false;
};

} // namespace ipc_rpc::server::impl

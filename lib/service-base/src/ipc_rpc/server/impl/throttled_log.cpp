#include "ipc_rpc/server/impl/throttled_log.h"

#include <exception>
#include <utility>

namespace ipc_rpc::server::impl {

throttled_log::throttled_log(asio::io_context& io, std::chrono::steady_clock::duration interval,
                             summary_writer write)
    : m_limiter(interval), m_write(std::move(write)), m_timer(io)
{
}

throttled_log::~throttled_log()
{
    m_timer.cancel();
    try {
        for (const auto& folded : m_limiter.take_all())
            m_write(folded);
    } catch (const std::exception&) {
        // Only lines lost; nothing to do about it while going.
    }
}

bool throttled_log::admit(const limiter::key& k, std::size_t lines_per_interval)
{
    const bool in_full = m_limiter.admit(k, lines_per_interval);
    arm();
    return in_full;
}

// Every key's interval is as long as the others' and a new key begins its
// interval later than the kept ones: the timer, once set, is never late.
void throttled_log::arm()
{
    if (m_armed)
        return;
    const auto due = m_limiter.next_due();
    if (!due)
        return;
    m_armed = true;
    m_timer.expires_at(*due);
    m_timer.async_wait([this](const std::error_code& ec) {
        if (ec)
            return;   // cancelled: this is going
        m_armed = false;
        on_timer();
    });
}

void throttled_log::on_timer()
{
    for (const auto& folded : m_limiter.take_due())
        m_write(folded);
    arm();
}

} // namespace ipc_rpc::server::impl

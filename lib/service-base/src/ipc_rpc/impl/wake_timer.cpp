#include "ipc_rpc/impl/wake_timer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <poll.h>
#include <sys/timerfd.h>

namespace ipc_rpc::impl {
namespace {

itimerspec one_shot_at(wake_timer::clock::time_point deadline) noexcept
{
    // steady_clock is CLOCK_MONOTONIC on Linux. Zero would stop the timer,
    // so a deadline at or before the clock's start becomes its first tick.
    const std::int64_t ns =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return spec;
}

} // namespace

wake_timer::wake_timer() noexcept : m_fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

void wake_timer::set(clock::time_point deadline) noexcept
{
    m_deadline = deadline;
    if (!m_fd.valid())
        return;
    const itimerspec spec = one_shot_at(deadline);
    (void)::timerfd_settime(m_fd.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void wake_timer::stop() noexcept
{
    m_deadline = clock::time_point::max();
    if (!m_fd.valid())
        return;
    const itimerspec spec{};
    (void)::timerfd_settime(m_fd.get(), 0, &spec, nullptr);
}

void wake_timer::sleep() const noexcept
{
    if (!m_fd.valid()) {
        std::this_thread::sleep_for(k_fallback_sleep);
        return;
    }
    // Only looks: reading the expiry would hide it from the other sleepers.
    pollfd watch{m_fd.get(), POLLIN, 0};
    while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
}

} // namespace ipc_rpc::impl

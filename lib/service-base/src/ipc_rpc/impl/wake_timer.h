#pragma once
// A one-shot kernel timer that threads sleep on. Setting it again or
// stopping it wakes nobody, so a deadline that is usually called off costs
// no wake-up; when it expires every sleeping thread wakes, and it stays
// expired (and further sleeps return at once) until it is set or stopped.
// Without a descriptor (none could be had) a sleep lasts a short period
// instead, so sleepers still look again.
// Thread-safe for sleeping; the owner serialises setting and stopping.
#include <chrono>

#include "gds_helper/unique_fd.h"

namespace ipc_rpc::impl {

class wake_timer {
public:
    using clock = std::chrono::steady_clock;

    // What a sleep lasts when there is no descriptor.
    static constexpr std::chrono::microseconds k_fallback_sleep{500};

    wake_timer() noexcept;

    // Expires at `deadline`; one in the past expires at once.
    void set(clock::time_point deadline) noexcept;
    // Never expires until set again; an expiry not yet slept through is forgotten.
    void stop() noexcept;
    // The deadline it was last set to; max() while stopped.
    clock::time_point deadline() const noexcept { return m_deadline; }

    // Returns once the timer has expired (at once when it already has),
    // or spuriously.
    void sleep() const noexcept;

private:
    gds_helper::unique_fd m_fd;
    clock::time_point m_deadline = clock::time_point::max();
};

} // namespace ipc_rpc::impl

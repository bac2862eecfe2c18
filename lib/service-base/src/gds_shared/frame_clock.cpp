/*
 * Reads the real-time clock as one nanosecond count: 2 s and 5 ns give 2000000005.
 */
#include "gds_shared/frame_clock.h"

#include <ctime>

namespace gds_shared {

std::uint64_t frame_clock_now_ns() noexcept
{
    timespec now{};
    // Negative seconds would wrap to a huge unsigned number.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace gds_shared

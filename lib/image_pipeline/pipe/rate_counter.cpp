/*
 * Adds up item times and event counts between clock readings, and turns them into a rate and a
 * mean once the window has lasted long enough.
 */
#include "image_pipeline/pipe/rate_counter.h"

#include "image_pipeline/profiler/transform_profiler.h"

namespace img_pipe {

bool rate_counter::update(std::int64_t window_us) noexcept
{
    const std::int64_t now = profiler_clock_us();
    accumulated_us += now - item_start_us;
    if (window_start_us == -1 || count < 0) {
        window_start_us = now;
        count = 1;
        mean_us = now - item_start_us;
        return false;
    }
    count += 1;
    const std::int64_t elapsed = now - window_start_us;
    // The second test keeps a zero elapsed time out of the division below when window_us is 0 or
    // negative.
    if (elapsed < window_us || elapsed <= 0)
        return false;
    rate = static_cast<double>(count) * 1'000'000.0 / static_cast<double>(elapsed);
    mean_us = accumulated_us / count;
    window_start_us = now;
    count = 0;
    accumulated_us = 0;
    return true;
}

} // namespace img_pipe

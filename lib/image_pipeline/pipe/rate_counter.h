#pragma once
// Events per second and mean item time over fixed windows, on the
// profiler's clock. Owned and used by one thread (e.g. a stream's).

#include <cstdint>

namespace img_pipe {

struct rate_counter {
    std::int64_t window_start_us = -1; // -1: no window yet
    std::int64_t count = 0;            // events in the current window
    std::int64_t item_start_us = 0;    // set by the caller before each measured item
    std::int64_t accumulated_us = 0;   // item time in the current window
    double rate = 0;                   // events per second, after the first window
    std::int64_t mean_us = 0;          // mean item time

    // Counts one event that ends the item started at item_start_us; true when
    // this call completed a window of `window_us`, and rate and mean are new.
    bool update(std::int64_t window_us) noexcept;
};

static_assert(sizeof(rate_counter) == 48);

} // namespace img_pipe

#pragma once
// The wait loop of the udev watches (the adapter's device list and each open
// device's unplug monitor): wait for the monitor's descriptor to become
// readable, handle it, and wait again, until a stop request ends it.
#include <functional>
#include <stop_token>

namespace v4l2drv {

// Calls on_readable each time fd becomes readable, until a stop is requested
// or on_readable returns false. A stop request wakes the wait at once through
// an eventfd instead of after the wait's bound (k_wait_ms); without an
// eventfd the bound still ends each wait.
void watch_until_stopped(std::stop_token stop, int fd, const std::function<bool()>& on_readable);

} // namespace v4l2drv

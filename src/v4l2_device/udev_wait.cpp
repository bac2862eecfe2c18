/*
 * Polls the caller's descriptor together with a private eventfd that a stop request signals.
 */
#include "v4l2_device/udev_wait.h"

#include <array>

#include <poll.h>
#include <sys/eventfd.h>

#include "gds_helper/unique_fd.h"
#include "v4l2_device/stop_eventfd.h"

namespace v4l2drv {

void watch_until_stopped(std::stop_token stop, int fd, const std::function<bool()>& on_readable)
{
    gds_helper::unique_fd stop_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // Declared after stop_fd so it is destroyed first: its destructor waits for a callback still
    // running, so wake never meets a closed descriptor.
    std::stop_callback on_stop(stop, [wake_fd = stop_fd.get()] {
        if (wake_fd >= 0)
            wake(wake_fd);
    });

    while (!stop.stop_requested()) {
        std::array<pollfd, 2> watch{pollfd{fd, POLLIN, 0}, pollfd{stop_fd.get(), POLLIN, 0}};
        const int ready = ::poll(watch.data(), stop_fd.valid() ? 2 : 1, k_wait_ms);
        if (ready <= 0 || (watch[0].revents & POLLIN) == 0)
            continue;
        if (!on_readable())
            return;
    }
}

} // namespace v4l2drv

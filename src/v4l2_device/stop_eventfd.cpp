/*
 * Ends a poll on an eventfd by adding 1 to its counter.
 */
#include "v4l2_device/stop_eventfd.h"

#include <cstdint>

#include <unistd.h>

namespace v4l2drv {

void wake(int fd) noexcept
{
    // An eventfd write needs a full 8-byte integer.
    const std::uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
}

} // namespace v4l2drv

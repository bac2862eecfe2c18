#pragma once
// The udev watches wait for an event or for the eventfd a stop request
// writes, whichever comes first.
namespace v4l2drv {

// One wait's bound; a missed wake-up delays a stop by no more than this.
inline constexpr int k_wait_ms = 1000;

// Makes the eventfd readable, which ends a poll on it.
void wake(int fd) noexcept;

} // namespace v4l2drv

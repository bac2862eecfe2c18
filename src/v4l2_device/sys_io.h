#pragma once
// The seam between the device layer and the kernel: every call that reaches a
// V4L2 device node goes through one of these tables, so tests can answer it
// from a simulated camera. The functions keep the C library's contract: -1
// (or MAP_FAILED) with errno set on failure. Tables are immutable and shared
// by every thread.
#include <cstddef>

#include <poll.h>
#include <sys/types.h>

namespace v4l2drv {

struct sys_io {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
    void* (*mmap)(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, std::size_t length);
};

// The table that calls the C library.
const sys_io& system_io() noexcept;

} // namespace v4l2drv

/*
 * Provides the one sys_io table whose entries forward straight to the C library, leaving return
 * values and errno untouched.
 */
#include "v4l2_device/sys_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace v4l2drv {

namespace {

// The lambdas capture nothing, so they convert to plain function pointers. They also give the
// variadic open and ioctl the fixed signatures the table needs.
constexpr sys_io k_system_io{
    .open = [](const char* path, int flags) { return ::open(path, flags); },
    .close = [](int fd) { return ::close(fd); },
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
    .poll = [](pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); },
    .mmap = [](void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
        return ::mmap(addr, length, prot, flags, fd, offset);
    },
    .munmap = [](void* addr, std::size_t length) { return ::munmap(addr, length); },
};

} // namespace

const sys_io& system_io() noexcept
{
    return k_system_io;
}

} // namespace v4l2drv

/*
 * Defines the program's own socket and setsockopt, which take the place of the C library's. Each
 * call first runs a copy of its hook, if one is set, then passes its arguments on unchanged to a
 * sanitizer's interceptor or, without one, straight to the kernel.
 */
#include "interposed_socket_calls.h"

#include <mutex>
#include <utility>

#include <sys/syscall.h>
#include <unistd.h>

// A sanitizer's own interceptors of these calls, where it has them: they
// keep its account of the descriptors.
extern "C" int __interceptor_socket(int domain, int type, int protocol) __attribute__((weak));
extern "C" int __interceptor_setsockopt(int fd, int level, int name, const void* value, socklen_t size)
    __attribute__((weak));

namespace interposed_socket {
namespace {

std::mutex g_mutex;   // guards the hooks; a call copies its hook and runs it unlocked
socket_hook g_socket;
setsockopt_hook g_setsockopt;

// Copying under the lock lets a slow hook hold up no other thread, and a hook may itself set or
// reset hooks without deadlock.
template <class Hook>
Hook copy_of(const Hook& hook)
{
    std::lock_guard lock(g_mutex);
    return hook;
}

} // namespace

void set_socket_hook(socket_hook hook)
{
    std::lock_guard lock(g_mutex);
    g_socket = std::move(hook);
}

void set_setsockopt_hook(setsockopt_hook hook)
{
    std::lock_guard lock(g_mutex);
    g_setsockopt = std::move(hook);
}

// A call that has already copied its hook may still run it after this returns, so whatever the
// hook captured must outlive such calls.
void reset_hooks()
{
    std::lock_guard lock(g_mutex);
    g_socket = nullptr;
    g_setsockopt = nullptr;
}

} // namespace interposed_socket

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    if (const auto hook = interposed_socket::copy_of(interposed_socket::g_socket))
        hook(domain, type);
    // The weak symbol's address is null when no sanitizer defines it.
    if (__interceptor_socket != nullptr)
        return __interceptor_socket(domain, type, protocol);
    return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t size) noexcept
{
    if (const auto hook = interposed_socket::copy_of(interposed_socket::g_setsockopt))
        hook(level, name, value, size);
    if (__interceptor_setsockopt != nullptr)
        return __interceptor_setsockopt(fd, level, name, value, size);
    // Calling setsockopt by name here would enter this function again; syscall still gives -1 and
    // errno on failure.
    return static_cast<int>(::syscall(SYS_setsockopt, fd, level, name, value, size));
}

/*
 * Defines a few libc file and account calls in the test program itself, so that its calls by these
 * names land here and can run a test's hook. The open and the rename variants each funnel into one
 * shared function, which lets a hook fail the call early, then enters the kernel directly and
 * tells a second hook of a success. fstat and getpwuid_r go on to the next definition of the same
 * name instead.
 */
#include "interposed_calls.h"

#include <cerrno>
#include <cstdarg>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace interposed {

namespace {

// Empty until a test sets them and read without a lock, so set or reset them while no other thread
// makes these calls.
openat_hook g_openat;
renameat_hook g_renameat;
renamed_hook g_renamed;
opened_hook g_opened;
fstat_hook g_fstat;
readlinkat_hook g_readlinkat;
getpwuid_r_hook g_getpwuid_r;

mode_t mode_argument(int flags, va_list args)
{
    // O_TMPFILE includes the bit of O_DIRECTORY, so the whole mask is compared: a plain
    // O_DIRECTORY open overlaps it but passes no mode, and reading an absent argument is
    // undefined.
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int interposed_openat(int folder, const char* name, int flags, mode_t mode)
{
    if (g_openat) {
        if (const int fail = g_openat(folder, name, flags); fail != 0) {
            errno = fail;
            return -1;
        }
    }
    // A raw system call, since openat by name would come back to the definition below and recurse.
    const int fd = static_cast<int>(::syscall(SYS_openat, folder, name, flags, mode));
    if (fd >= 0 && g_opened) {
        // The open has succeeded, so what the hook's own calls leave in errno must not reach the
        // caller.
        const int saved = errno;
        g_opened(fd, name, flags);
        errno = saved;
    }
    return fd;
}

// The hooks are not told the flags: an exchange of two names looks to them like a plain rename.
int interposed_renameat(int from_folder, const char* from, int to_folder, const char* to, unsigned flags)
{
    if (g_renameat) {
        if (const int fail = g_renameat(from_folder, from, to_folder, to); fail != 0) {
            errno = fail;
            return -1;
        }
    }
    // With flags 0 this acts as renameat, so one system call serves both entry points.
    const int result = static_cast<int>(::syscall(SYS_renameat2, from_folder, from, to_folder, to, flags));
    if (result == 0 && g_renamed) {
        const int saved = errno;
        g_renamed(from_folder, from, to_folder, to);
        errno = saved;
    }
    return result;
}

} // namespace

void set_openat_hook(openat_hook hook)
{
    g_openat = std::move(hook);
}

void set_renameat_hook(renameat_hook hook)
{
    g_renameat = std::move(hook);
}

void set_renamed_hook(renamed_hook hook)
{
    g_renamed = std::move(hook);
}

void set_opened_hook(opened_hook hook)
{
    g_opened = std::move(hook);
}

void set_fstat_hook(fstat_hook hook)
{
    g_fstat = std::move(hook);
}

void set_readlinkat_hook(readlinkat_hook hook)
{
    g_readlinkat = std::move(hook);
}

void set_getpwuid_r_hook(getpwuid_r_hook hook)
{
    g_getpwuid_r = std::move(hook);
}

void reset_hooks()
{
    // An empty std::function tests false, which is how the wrappers know to skip it.
    g_getpwuid_r = nullptr;
    g_readlinkat = nullptr;
    g_openat = nullptr;
    g_renameat = nullptr;
    g_renamed = nullptr;
    g_opened = nullptr;
    g_fstat = nullptr;
}

} // namespace interposed

extern "C" int openat(int folder, const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = interposed::mode_argument(flags, args);
    va_end(args);
    return interposed::interposed_openat(folder, name, flags, mode);
}

extern "C" int openat64(int folder, const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = interposed::mode_argument(flags, args);
    va_end(args);
    return interposed::interposed_openat(folder, name, flags, mode);
}

extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept
{
    return interposed::interposed_renameat(from_folder, from, to_folder, to, 0);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) noexcept
{
    return interposed::interposed_renameat(from_folder, from, to_folder, to, flags);
}

extern "C" ssize_t readlinkat(int folder, const char* name, char* text, size_t size) noexcept
{
    // This hook returns nothing, so it can change the link but not fail the call.
    if (interposed::g_readlinkat) {
        const int saved = errno;
        interposed::g_readlinkat(folder, name);
        errno = saved;
    }
    return static_cast<ssize_t>(::syscall(SYS_readlinkat, folder, name, text, size));
}

extern "C" int fstat(int fd, struct stat* status) noexcept
{
    using real_call = int (*)(int, struct stat*);
    // RTLD_NEXT looks past this program's own fstat; the address is found at the first call and
    // kept.
    static const auto real = reinterpret_cast<real_call>(::dlsym(RTLD_NEXT, "fstat"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd, status);
    if (result == 0 && interposed::g_fstat) {
        const int saved = errno;
        interposed::g_fstat(fd);
        errno = saved;
    }
    return result;
}

extern "C" int getpwuid_r(uid_t user, passwd* entry, char* buffer, size_t size, passwd** found)
{
    using real_call = int (*)(uid_t, passwd*, char*, size_t, passwd**);
    static const auto real = reinterpret_cast<real_call>(::dlsym(RTLD_NEXT, "getpwuid_r"));
    if (interposed::g_getpwuid_r)
        interposed::g_getpwuid_r(user);
    if (real == nullptr) {
        *found = nullptr;
        // Failure is the return value here, not -1 with errno as in fstat.
        return ENOSYS;
    }
    return real(user, entry, buffer, size, found);
}

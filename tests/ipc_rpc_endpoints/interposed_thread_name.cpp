#include "interposed_thread_name.h"

#include <cerrno>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <pthread.h>

namespace interposed_thread_name {
namespace {

std::mutex g_mutex;   // guards the hook; a call copies it and runs it unlocked
thread_name_hook g_hook;

thread_name_hook copy_of_hook()
{
    std::lock_guard lock(g_mutex);
    return g_hook;
}

} // namespace

void set_hook(thread_name_hook hook)
{
    std::lock_guard lock(g_mutex);
    g_hook = std::move(hook);
}

void reset_hook()
{
    set_hook(nullptr);
}

} // namespace interposed_thread_name

// The next definition is a sanitizer's interceptor where one runs, which
// keeps its own account of thread names, else the C library's.
extern "C" int pthread_setname_np(pthread_t thread, const char* name) noexcept
{
    if (const auto hook = interposed_thread_name::copy_of_hook())
        hook(name);
    using call = int (*)(pthread_t, const char*);
    static const auto next = reinterpret_cast<call>(::dlsym(RTLD_NEXT, "pthread_setname_np"));
    return next != nullptr ? next(thread, name) : ENOSYS;
}

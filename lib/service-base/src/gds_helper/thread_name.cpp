#include "gds_helper/thread_name.h"

#include <cerrno>

#include <pthread.h>

namespace gds_helper {

int set_thread_name(const char* name) noexcept
{
    if (name == nullptr)
        return EINVAL; // glibc would take strlen of it
    return ::pthread_setname_np(::pthread_self(), name);
}

int set_thread_name(const std::string& name) noexcept
{
    return set_thread_name(name.c_str());
}

} // namespace gds_helper

#include "gds_helper/process_helpers.h"

#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

namespace gds_helper {

std::optional<std::string> get_env(const char* name)
{
    if (name == nullptr)
        return std::nullopt;
    // A set-user-id or capability-raised process must not take settings
    // (log files, settings files) from its caller's environment.
    const char* value = ::secure_getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> get_env(const std::string& name)
{
    return get_env(name.c_str());
}

std::optional<std::string> get_env(std::string_view name)
{
    return get_env(std::string(name));
}

pid_t get_process_id() noexcept
{
    return ::getpid();
}

std::filesystem::path get_module_path()
{
    Dl_info info{};
    // Any function of this module will do: dladdr names the object file that
    // holds the address, whether that is the program or the producer library.
    if (::dladdr(reinterpret_cast<const void*>(&get_module_path), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return std::filesystem::path(info.dli_fname);
}

} // namespace gds_helper

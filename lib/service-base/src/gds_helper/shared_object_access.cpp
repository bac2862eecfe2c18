/*
 * Sets the mode of a shared object and then, when running as root, its group or user, for objects
 * reached by descriptor or by path. The calls that take an optional client choose between the two
 * rules: a user gets the object alone, no user means it is shared with the group. The first step
 * that fails ends the call with its error, and steps already done stay in effect.
 */
#include "gds_helper/shared_object_access.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gds_helper {
namespace {

// Must be called directly after the failed call, before another one can change errno.
std::error_code last_error()
{
    return {errno, std::system_category()};
}

bool running_as_root()
{
    return ::geteuid() == 0;
}

} // namespace

gid_t shared_object_group()
{
    if (!running_as_root())
        return ::getegid();
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    // A missing group is no error to getgrnam_r: it returns 0 and leaves found null, so both are
    // checked. A failed lookup, as with a buffer too small, also ends in the effective group.
    if (::getgrnam_r(k_video_group, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->gr_gid;
    return ::getegid();
}

std::error_code restrict_shared_access(int fd)
{
    if (::fchmod(fd, k_shared_object_mode) != 0)
        return last_error();
    // A user of -1 leaves the owner as it is. Without root this step is skipped and the object
    // keeps its group.
    if (running_as_root() && ::fchown(fd, static_cast<uid_t>(-1), shared_object_group()) != 0)
        return last_error();
    return {};
}

std::error_code restrict_shared_access(const std::filesystem::path& path)
{
    // /dev/shm and /tmp are world-writable: refuse a link planted at the name
    // instead of changing the access of whatever it points to.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return last_error();
    // Reported before the mode or the group is changed.
    if (S_ISLNK(st.st_mode))
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (::chmod(path.c_str(), k_shared_object_mode) != 0)
        return last_error();
    if (running_as_root() && ::lchown(path.c_str(), static_cast<uid_t>(-1), shared_object_group()) != 0)
        return last_error();
    return {};
}

std::error_code give_to_client(int fd, uid_t client)
{
    // Narrowed first, so the object is never open to the group and the client at once.
    if (::fchmod(fd, k_client_object_mode) != 0)
        return last_error();
    // Here the group is left as it is; under mode 0600 it has no access anyway.
    if (running_as_root() && ::fchown(fd, client, static_cast<gid_t>(-1)) != 0)
        return last_error();
    return {};
}

std::error_code give_to_client(const std::filesystem::path& path, uid_t client)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return last_error();
    if (S_ISLNK(st.st_mode))
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (::chmod(path.c_str(), k_client_object_mode) != 0)
        return last_error();
    if (running_as_root() && ::lchown(path.c_str(), client, static_cast<gid_t>(-1)) != 0)
        return last_error();
    return {};
}

mode_t creation_mode(std::optional<uid_t> client) noexcept
{
    return client ? k_client_object_mode : k_shared_object_mode;
}

std::error_code set_created_access(int fd, std::optional<uid_t> client)
{
    return client ? give_to_client(fd, *client) : restrict_shared_access(fd);
}

std::error_code set_created_access(const std::filesystem::path& path, std::optional<uid_t> client)
{
    return client ? give_to_client(path, *client) : restrict_shared_access(path);
}

} // namespace gds_helper

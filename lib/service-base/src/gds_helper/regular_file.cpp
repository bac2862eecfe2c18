#include "gds_helper/regular_file.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "gds_helper/unique_fd.h"

namespace gds_helper {

namespace {

std::string_view kind_of(mode_t mode) noexcept
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a directory";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "not a file";
    }
}

std::string look_at(const std::filesystem::path& path, int flags)
{
    // O_PATH opens neither a FIFO nor a device: nothing can block or react.
    const unique_fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
    if (!fd) {
        // Absent is fine: the caller creates it or goes on without it. Any
        // other failure surfaces at the caller's own open.
        return {};
    }
    return refuse_unless_regular(fd.get(), path);
}

} // namespace

std::string refuse_unless_regular(int fd, const std::filesystem::path& path)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return fmt::format("'{}' cannot be examined: {}", path.string(),
                           std::error_code(errno, std::generic_category()).message());
    return refuse_unless_regular(st, path);
}

std::string refuse_unless_regular(const struct stat& st, const std::filesystem::path& path)
{
    if (S_ISREG(st.st_mode))
        return {};
    return fmt::format("'{}' is {}, not a regular file", path.string(), kind_of(st.st_mode));
}

std::string refuse_unless_regular(const std::filesystem::path& path)
{
    return look_at(path, 0);
}

} // namespace gds_helper

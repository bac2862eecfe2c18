#include "gds_service/single_instance_lock.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/planted_entry.h"

namespace linux_environment {
namespace {

std::string errno_text()
{
    return std::generic_category().message(errno);
}

bool set_write_lock(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;   // start and length 0: the whole file, however long it grows
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// True when the path still names the locked file: a releasing owner may have
// removed it between our open and our lock.
bool still_at_path(int fd, const std::filesystem::path& path)
{
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Another user's file could be rewritten by that user under our lock.
bool is_own_regular_file(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool write_pid(int fd)
{
    const auto text = std::to_string(::getpid());
    return ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

} // namespace

lock_guard::lock_guard(std::filesystem::path lock_path, gds_helper::unique_fd lock_fd) noexcept
    : path(std::move(lock_path)), fd(std::move(lock_fd))
{
}

lock_guard::~lock_guard()
{
    if (!path.empty() && ::unlink(path.c_str()) != 0)
        BRUMO_LOG(spdlog::level::warn, gds_helper::log::k_category_default, "Failed to remove the lock file '{}': {}",
                  path.string(), errno_text());
    // Closing the last descriptor of the open file description drops the lock.
    fd.reset();
}

std::expected<std::shared_ptr<lock_guard>, std::string> acquire_lock_file(const std::filesystem::path& path)
{
    // A few rounds cover an owner that removes the file while we open it,
    // and another user who plants an entry again meanwhile.
    for (int round = 0; round < 3; ++round) {
        if (const auto owner = gds_helper::foreign_owner_of(path)) {
            if (const auto ec = gds_helper::remove_planted_entry(path, *owner))
                return std::unexpected(
                    fmt::format("File '{}' cannot be created. Message: {}", path.string(), ec.message()));
        }
        // O_NONBLOCK: a FIFO of our own user at the path must not block the start.
        gds_helper::unique_fd fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd)
            return std::unexpected(fmt::format("File '{}' cannot be created. Message: {}", path.string(), errno_text()));
        if (!is_own_regular_file(fd.get())) {
            if (gds_helper::foreign_owner_of(path))
                continue;   // planted between the look and the open
            return std::unexpected(
                fmt::format("File '{}' cannot be created. Message: it is not a regular file", path.string()));
        }
        if (!set_write_lock(fd.get()))
            return std::unexpected(fmt::format("File '{}' exists and is locked. Message: {}", path.string(),
                                               errno_text()));
        if (!still_at_path(fd.get(), path))
            continue;
        if (!write_pid(fd.get()))
            BRUMO_LOG(spdlog::level::warn, gds_helper::log::k_category_default,
                      "Failed to write the process id into the lock file '{}': {}", path.string(), errno_text());
        return std::make_shared<lock_guard>(path, std::move(fd));
    }
    errno = EAGAIN;
    return std::unexpected(fmt::format("File '{}' exists and is locked. Message: {}", path.string(), errno_text()));
}

std::expected<std::shared_ptr<lock_guard>, std::string> acquire_single_instance_lock(std::string_view program_name,
                                                                                     bool skip)
{
    if (skip)
        return std::shared_ptr<lock_guard>{};
    return acquire_lock_file(std::filesystem::path(std::string(k_lock_directory) + std::string(program_name)));
}

} // namespace linux_environment

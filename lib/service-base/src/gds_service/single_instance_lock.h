#pragma once
// The machine-wide single-instance lock of a service program: an
// open-file-description write lock on "/var/lock/{program}" holding the
// owner's process id. The kernel drops the lock with the last descriptor,
// so a file left behind by a killed instance never blocks a restart.
// Used on the main thread only.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "gds_helper/unique_fd.h"

namespace linux_environment {

// Releasing removes the file first and unlocks it only then, so no other
// process can lock the old file while the path still names it.
struct lock_guard {
    lock_guard(std::filesystem::path lock_path, gds_helper::unique_fd lock_fd) noexcept;
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;
    ~lock_guard();

    std::filesystem::path path;
    gds_helper::unique_fd fd;
};

inline constexpr std::string_view k_lock_directory = "/var/lock/";

// With skip set: success with an empty pointer, no file touched. The error
// is a ready message ending in a line end.
std::expected<std::shared_ptr<lock_guard>, std::string> acquire_single_instance_lock(std::string_view program_name,
                                                                                     bool skip);
// As above at an explicit path.
std::expected<std::shared_ptr<lock_guard>, std::string> acquire_lock_file(const std::filesystem::path& path);

} // namespace linux_environment

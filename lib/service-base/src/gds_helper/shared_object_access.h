#pragma once
// Access rule for every object the service shares with its clients (segments,
// semaphores, the socket): read and write for owner and group only, and when
// the service runs as root the group of the video devices, so exactly the
// users who may open a camera directly may use it through the service.
// Never touches the process umask: other threads create files meanwhile.
#include <filesystem>
#include <system_error>

#include <sys/types.h>

namespace gds_helper {

inline constexpr mode_t k_shared_object_mode = 0660;

// "video" when running as root and that group exists, otherwise the
// process's effective group.
gid_t shared_object_group();

// fchmod to 0660, then (as root) fchown to the shared group.
std::error_code restrict_shared_access(int fd);

// The same for an object known by path (semaphores, sockets). Symbolic links
// are not followed.
std::error_code restrict_shared_access(const std::filesystem::path& path);

} // namespace gds_helper

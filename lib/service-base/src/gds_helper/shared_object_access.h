#pragma once
// Access rule for every object the service shares with its clients (segments,
// semaphores, the socket): read and write for owner and group only, and when
// the service runs as root the group of the video devices, so exactly the
// users who may open a camera directly may use it through the service.
// Never touches the process umask: other threads create files meanwhile.
#include <filesystem>
#include <optional>
#include <system_error>

#include <sys/types.h>

namespace gds_helper {

inline constexpr mode_t k_shared_object_mode = 0660;
// Objects that serve one client only (its call channels and their
// semaphores) belong to that client's user alone.
inline constexpr mode_t k_client_object_mode = 0600;

// The group of the video devices, whose members a service running as root serves.
inline constexpr const char* k_video_group = "video";

// k_video_group when running as root and that group exists, otherwise the
// process's effective group.
gid_t shared_object_group();

// fchmod to 0660, then (as root) fchown to the shared group.
std::error_code restrict_shared_access(int fd);

// The same for an object known by path (semaphores, sockets). Symbolic links
// are not followed.
std::error_code restrict_shared_access(const std::filesystem::path& path);

// fchmod to 0600, then (as root) fchown to the client's user: no other
// member of the group can open the object any more. A root client keeps root.
std::error_code give_to_client(int fd, uid_t client);

// The same for an object known by path; symbolic links are not followed.
std::error_code give_to_client(const std::filesystem::path& path, uid_t client);

// Objects are created with the mode they end up with, or a narrower one: an
// object that will serve one client is never open to the group, not even
// between its creation and the change of its owner, since a descriptor
// opened in that moment would outlive the change.
mode_t creation_mode(std::optional<uid_t> client) noexcept;

// The final access of a new object: the client's alone when given one,
// otherwise shared with the group.
std::error_code set_created_access(int fd, std::optional<uid_t> client);
std::error_code set_created_access(const std::filesystem::path& path, std::optional<uid_t> client);

} // namespace gds_helper

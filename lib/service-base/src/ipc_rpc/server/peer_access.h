#pragma once
// Who may use the service through its socket: root, the service's own user
// and the members of the group its shared objects belong to, so exactly the
// users who may open a camera directly. Stateless; thread-safe.
#include <expected>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace ipc_rpc::server {

// What the kernel recorded of the peer when it connected.
struct peer_credentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;   // supplementary groups; empty when the kernel does not report them
};

struct peer_access_policy {
    uid_t service_user = 0;
    gid_t shared_group = 0;
};

// The running process's rule: its effective user and the group of
// gds_helper::shared_object_group().
peer_access_policy current_peer_access_policy();

bool is_peer_allowed(const peer_credentials& peer, const peer_access_policy& policy) noexcept;

// SO_PEERCRED and SO_PEERGROUPS of a connected Unix-domain socket.
std::expected<peer_credentials, std::error_code> read_peer_credentials(int socket_fd);

} // namespace ipc_rpc::server

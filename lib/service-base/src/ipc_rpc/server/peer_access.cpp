#include "ipc_rpc/server/peer_access.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include "gds_helper/shared_object_access.h"

namespace ipc_rpc::server {
namespace {

constexpr std::size_t k_initial_group_count = 32;
constexpr int k_group_read_attempts = 4;   // the list can only grow between two reads so often

std::error_code last_error() noexcept
{
    return {errno, std::system_category()};
}

// Credentials passed over the socket would be the peer's choice; these are
// what the kernel recorded at connect time.
std::expected<std::vector<gid_t>, std::error_code> read_peer_groups(int socket_fd)
{
    std::vector<gid_t> groups(k_initial_group_count);
    for (int attempt = 0; attempt < k_group_read_attempts; ++attempt) {
        auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno == ENOPROTOOPT)
            return std::vector<gid_t>{};   // kernel before 4.13: the primary group still counts
        if (errno != ERANGE)
            return std::unexpected(last_error());
        // The kernel reports the size it needs.
        groups.resize(std::max<std::size_t>(length / sizeof(gid_t), groups.size() * 2));
    }
    return std::unexpected(std::make_error_code(std::errc::no_buffer_space));
}

} // namespace

peer_access_policy current_peer_access_policy()
{
    return {::geteuid(), gds_helper::shared_object_group()};
}

bool is_peer_allowed(const peer_credentials& peer, const peer_access_policy& policy) noexcept
{
    if (peer.uid == 0 || peer.uid == policy.service_user || peer.gid == policy.shared_group)
        return true;
    return std::find(peer.groups.begin(), peer.groups.end(), policy.shared_group) != peer.groups.end();
}

std::expected<peer_credentials, std::error_code> read_peer_credentials(int socket_fd)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected(last_error());
    if (length != sizeof(credentials))
        return std::unexpected(std::make_error_code(std::errc::protocol_error));
    auto groups = read_peer_groups(socket_fd);
    if (!groups)
        return std::unexpected(groups.error());
    return peer_credentials{credentials.pid, credentials.uid, credentials.gid, std::move(*groups)};
}

} // namespace ipc_rpc::server

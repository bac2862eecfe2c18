/*
 * Reads from the kernel the uid at the other end of a connected Unix socket and checks whether a
 * uid is 0 or the caller's own.
 */
#include "ipc_rpc/client/server_credentials.h"

#include <cerrno>

#include <sys/socket.h>

namespace ipc_rpc::client {

bool is_trusted_server_user(uid_t server, uid_t own) noexcept
{
    return server == 0 || server == own;
}

std::expected<uid_t, std::error_code> server_user(int socket_fd) noexcept
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    // A shorter record could leave uid at its initial 0, which would read as root.
    if (size != sizeof(credentials))
        return std::unexpected(std::make_error_code(std::errc::protocol_error));
    return credentials.uid;
}

} // namespace ipc_rpc::client

#pragma once
// Who answers on the service's socket. The socket's path lies in a directory
// any user can write to while the service is down, so the client trusts
// what it reads there only from a process of root or of its own user.
#include <expected>
#include <system_error>

#include <sys/types.h>

namespace ipc_rpc::client {

// Root, or the user this process runs as.
bool is_trusted_server_user(uid_t server, uid_t own) noexcept;

// The user of the process at the other end of a connected Unix socket, as
// the kernel recorded it when the connection was made.
std::expected<uid_t, std::error_code> server_user(int socket_fd) noexcept;

} // namespace ipc_rpc::client

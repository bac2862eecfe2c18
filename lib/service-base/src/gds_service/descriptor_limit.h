#pragma once
// The service's descriptors: one per connection, up to the connection
// maximum of ipc_rpc/connection_bounds.h, besides those of its cameras,
// files and socket. The usual soft limit of 1 024 is there for programs
// that use select(); the service does not, so it takes what the hard limit
// allows. Main thread, at start.
#include <cstddef>
#include <expected>
#include <system_error>

namespace linux_environment {

// Raises the soft limit on open descriptors to the hard limit when it is
// lower; gives the soft limit in force afterwards.
std::expected<std::size_t, std::error_code> raise_descriptor_limit() noexcept;

// Descriptors the service wants: one per connection at the maximum and as
// many again for its cameras, files and event loop.
std::size_t wanted_descriptors() noexcept;

} // namespace linux_environment

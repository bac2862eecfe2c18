/*
 * Lifts the process's soft limit on open descriptors to its hard limit, which needs no privilege,
 * and derives from the connection bound how many descriptors the service wants.
 */
#include "gds_service/descriptor_limit.h"

#include <cerrno>
#include <limits>

#include <sys/resource.h>

#include "ipc_rpc/connection_bounds.h"

namespace linux_environment {

std::expected<std::size_t, std::error_code> raise_descriptor_limit() noexcept
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return std::unexpected(std::error_code(errno, std::system_category()));
        limit = raised;
    }
    // RLIM_INFINITY is a marker, not a count; it and values beyond size_t become the largest
    // size_t, so the cast below cannot truncate.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t wanted_descriptors() noexcept
{
    return 2 * ipc_rpc::k_max_connections_past_total;
}

} // namespace linux_environment

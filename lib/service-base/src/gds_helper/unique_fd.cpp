#include "gds_helper/unique_fd.h"

#include <cerrno>
#include <unistd.h>

#include "gds_helper/log.h"

namespace gds_helper {

std::error_code unique_fd::reset(int fd) noexcept
{
    const int old = std::exchange(m_fd, fd);
    if (old < 0 || old == fd)
        return {};
    // No retry on EINTR: Linux has released the descriptor already, and a
    // second close could hit a descriptor another thread just opened.
    if (::close(old) == 0)
        return {};
    const std::error_code ec(errno, std::system_category());
    try {
        BRUMO_LOG(spdlog::level::warn, log::k_category_default, "Failed to close descriptor {}: {}", old, ec.message());
    } catch (...) {
    }
    return ec;
}

} // namespace gds_helper

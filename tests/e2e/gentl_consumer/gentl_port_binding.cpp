/*
 * Carries the node map's register reads and writes to the producer's port functions and turns
 * their GenTL results into standard error codes. The function table is held by reference, so it
 * must outlive the binding.
 */
#include "gentl_port_binding.h"

#include <system_error>

namespace e2e {

GenICam::expected<std::size_t> gentl_port_binding::read(std::uint64_t address, void* buffer, std::size_t length,
                                                        std::uint32_t)
{
    // Passes the wanted length in and brings the producer's count back, which is what the caller
    // receives.
    std::size_t size = length;
    if (m_api.GCReadPort(m_port, address, buffer, &size) != GenTL::GC_ERR_SUCCESS)
        return std::unexpected(std::make_error_code(std::errc::io_error));
    return size;
}

std::error_code gentl_port_binding::write(std::uint64_t address, const void* data, std::size_t length, std::uint32_t)
{
    std::size_t size = length;
    const auto result = m_api.GCWritePort(m_port, address, data, &size);
    // Kept apart from other failures so that a caller can tell a refused write from a broken
    // transfer.
    if (result == GenTL::GC_ERR_ACCESS_DENIED)
        return std::make_error_code(std::errc::permission_denied);
    return result == GenTL::GC_ERR_SUCCESS ? std::error_code{} : std::make_error_code(std::errc::io_error);
}

} // namespace e2e

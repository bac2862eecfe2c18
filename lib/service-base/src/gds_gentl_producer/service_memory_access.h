#pragma once
// Port access of a module whose registers live partly in its own register
// map and partly at its service object: the module's own map answers first,
// and only an address it does not hold goes to the service.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "gentl_producer/error_conversion.h"
#include "gentl_producer/gentl_error.h"

namespace gds_producer {

// local_read(address, buffer, size) -> GenTL::Error;
// service_read(address, length) -> std::expected<std::vector<std::byte>, std::error_code>.
template <class LocalRead, class ServiceRead>
GenTL::Error read_local_or_service(std::uint64_t address, void* buffer, std::size_t* size, LocalRead local_read,
                                   ServiceRead service_read)
{
    const std::size_t requested = size != nullptr ? *size : 0;
    auto local = local_read(address, buffer, size);
    if (local.code != GenTL::GC_ERR_INVALID_ADDRESS)
        return local;
    const auto bytes = service_read(address, requested);
    if (!bytes) {
        *size = requested;
        return GenTL::Producer::to_gentl_error(bytes.error());
    }
    // The service may answer more than was asked: never copy past the caller's buffer.
    const std::size_t copied = std::min(bytes->size(), requested);
    if (copied > 0)
        std::memcpy(buffer, bytes->data(), copied);
    *size = copied;
    return {};
}

// local_write(address, buffer, size) -> GenTL::Error;
// service_write(address, span of bytes) -> std::expected<std::uint64_t, std::error_code>.
template <class LocalWrite, class ServiceWrite>
GenTL::Error write_local_or_service(std::uint64_t address, const void* buffer, std::size_t* size,
                                    LocalWrite local_write, ServiceWrite service_write)
{
    const std::size_t requested = size != nullptr ? *size : 0;
    auto local = local_write(address, buffer, size);
    if (local.code != GenTL::GC_ERR_INVALID_ADDRESS)
        return local;
    *size = requested;
    const std::span<const std::byte> data(static_cast<const std::byte*>(buffer), requested);
    const auto written = service_write(address, data);
    if (!written)
        return GenTL::Producer::to_gentl_error(written.error());
    return {};
}

} // namespace gds_producer

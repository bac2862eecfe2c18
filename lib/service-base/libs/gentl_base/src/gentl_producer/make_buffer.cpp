#include "gentl_producer/make_buffer.h"

#include <new>

#include <fmt/format.h>

#include "gentl_producer/Buffer_with_internal_memory.h"
#include "gentl_producer/Buffer_with_trailing_chunk_data.h"
#include "gentl_producer/Buffer_with_trailing_chunk_data_and_internal_memory.h"

namespace GenTL::Producer {
namespace {

Error allocation_failed(std::size_t size)
{
    return {GC_ERR_OUT_OF_MEMORY, fmt::format("Failed to allocate {} bytes for GenTL::Buffer.", size)};
}

// The consumer asks for the size, so running out of memory is an answer,
// not a fault.
template <class Make>
std::expected<std::shared_ptr<Buffer>, Error> make_or_refuse(std::size_t size, Make make)
{
    try {
        return make();
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_failed(size));
    }
}

} // namespace

std::expected<std::shared_ptr<Buffer>, Error> make_buffer(void* pBuffer, std::size_t iSize, void* pPrivate)
{
    return make_or_refuse(iSize, [&]() -> std::shared_ptr<Buffer> {
        if (pBuffer != nullptr)
            return std::make_shared<Buffer>(pBuffer, iSize, pPrivate, true);
        return std::make_shared<Buffer_with_internal_memory>(std::make_unique_for_overwrite<std::uint8_t[]>(iSize),
                                                             iSize, pPrivate);
    });
}

std::expected<std::shared_ptr<Buffer>, Error> make_trailing_chunk_data_buffer(std::int32_t byte_order, void* pBuffer,
                                                                              std::size_t iSize, void* pPrivate)
{
    return make_or_refuse(iSize, [&]() -> std::shared_ptr<Buffer> {
        if (pBuffer != nullptr)
            return std::make_shared<Buffer_with_trailing_chunk_data>(byte_order, pBuffer, iSize, pPrivate, true);
        return std::make_shared<Buffer_with_trailing_chunk_data_and_internal_memory>(
            byte_order, std::make_unique_for_overwrite<std::uint8_t[]>(iSize), iSize, pPrivate);
    });
}

} // namespace GenTL::Producer

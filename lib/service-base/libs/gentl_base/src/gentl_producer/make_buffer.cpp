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
        auto made = make();
        if (!made)
            return std::unexpected(allocation_failed(size));
        return made;
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_failed(size));
    }
}

// The frame memory itself is asked for without an exception, so that an
// allocator told to fail rather than abort (the sanitizers' option) reports
// the failure as the consumer's answer too.
std::unique_ptr<std::uint8_t[]> allocate_frame_memory(std::size_t size) noexcept
{
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[size]);
}

} // namespace

std::expected<std::shared_ptr<Buffer>, Error> make_buffer(void* pBuffer, std::size_t iSize, void* pPrivate)
{
    return make_or_refuse(iSize, [&]() -> std::shared_ptr<Buffer> {
        if (pBuffer != nullptr)
            return std::make_shared<Buffer>(pBuffer, iSize, pPrivate, true);
        auto memory = allocate_frame_memory(iSize);
        if (!memory)
            return nullptr;
        return std::make_shared<Buffer_with_internal_memory>(std::move(memory), iSize, pPrivate);
    });
}

std::expected<std::shared_ptr<Buffer>, Error> make_trailing_chunk_data_buffer(std::int32_t byte_order, void* pBuffer,
                                                                              std::size_t iSize, void* pPrivate)
{
    return make_or_refuse(iSize, [&]() -> std::shared_ptr<Buffer> {
        if (pBuffer != nullptr)
            return std::make_shared<Buffer_with_trailing_chunk_data>(byte_order, pBuffer, iSize, pPrivate, true);
        auto memory = allocate_frame_memory(iSize);
        if (!memory)
            return nullptr;
        return std::make_shared<Buffer_with_trailing_chunk_data_and_internal_memory>(byte_order, std::move(memory),
                                                                                     iSize, pPrivate);
    });
}

} // namespace GenTL::Producer

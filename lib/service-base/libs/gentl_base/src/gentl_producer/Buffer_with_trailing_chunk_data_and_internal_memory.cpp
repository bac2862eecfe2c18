/*
 * Joins chunk parsing with owned storage; bases are initialised before members, so memory.get() is
 * read before std::move empties the pointer.
 */
#include "gentl_producer/Buffer_with_trailing_chunk_data_and_internal_memory.h"

#include <utility>

namespace GenTL::Producer {

Buffer_with_trailing_chunk_data_and_internal_memory::Buffer_with_trailing_chunk_data_and_internal_memory(
    std::int32_t byte_order, std::unique_ptr<std::uint8_t[]> memory, std::size_t size, void* user_ptr)
    : Buffer_with_trailing_chunk_data(byte_order, memory.get(), size, user_ptr, false), m_memory(std::move(memory))
{
}

} // namespace GenTL::Producer

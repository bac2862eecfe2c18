/*
 * Builds a buffer that owns its storage: the base receives the raw address before ownership moves
 * into m_memory.
 */
#include "gentl_producer/Buffer_with_internal_memory.h"

#include <utility>

namespace GenTL::Producer {

Buffer_with_internal_memory::Buffer_with_internal_memory(std::unique_ptr<std::uint8_t[]> memory, std::size_t size,
                                                         void* user_ptr)
    : Buffer(memory.get(), size, user_ptr, false), m_memory(std::move(memory))
{
}

} // namespace GenTL::Producer

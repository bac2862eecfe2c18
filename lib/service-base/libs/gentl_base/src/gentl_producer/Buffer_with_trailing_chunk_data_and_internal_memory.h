#pragma once
// A trailing-chunk buffer over memory the producer allocated for it; the
// memory is freed with the buffer.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gentl_producer/Buffer_with_trailing_chunk_data.h"

namespace GenTL::Producer {

class Buffer_with_trailing_chunk_data_and_internal_memory final : public Buffer_with_trailing_chunk_data {
public:
    // `memory` holds at least `size` bytes.
    Buffer_with_trailing_chunk_data_and_internal_memory(std::int32_t byte_order,
                                                         std::unique_ptr<std::uint8_t[]> memory, std::size_t size,
                                                         void* user_ptr);

private:
    std::unique_ptr<std::uint8_t[]> m_memory;
};

} // namespace GenTL::Producer

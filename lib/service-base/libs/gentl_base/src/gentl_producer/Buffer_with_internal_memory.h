#pragma once
// A buffer over memory the producer allocated for it (DSAllocAndAnnounceBuffer);
// the memory is freed with the buffer. No chunk data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gentl_producer/Buffer.h"

namespace GenTL::Producer {

class Buffer_with_internal_memory final : public Buffer {
public:
    // `memory` holds at least `size` bytes.
    Buffer_with_internal_memory(std::unique_ptr<std::uint8_t[]> memory, std::size_t size, void* user_ptr);

private:
    std::unique_ptr<std::uint8_t[]> m_memory;
};

} // namespace GenTL::Producer

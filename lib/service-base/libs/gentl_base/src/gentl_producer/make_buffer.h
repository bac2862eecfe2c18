#pragma once
// The buffer factories of the data streams. With memory from the consumer
// (pBuffer not null) the buffer works on it; without, it allocates iSize
// bytes (not cleared) that it frees at its end. A failed allocation answers
// GC_ERR_OUT_OF_MEMORY.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "gentl_producer/Buffer.h"
#include "gentl_producer/gentl_error.h"

namespace GenTL::Producer {

std::expected<std::shared_ptr<Buffer>, Error> make_buffer(void* pBuffer, std::size_t iSize, void* pPrivate);

// Buffers whose frames may carry trailing chunk data stored in `byte_order`
// (1234: this machine's order; otherwise byte-swapped).
std::expected<std::shared_ptr<Buffer>, Error> make_trailing_chunk_data_buffer(std::int32_t byte_order, void* pBuffer,
                                                                              std::size_t iSize, void* pPrivate);

} // namespace GenTL::Producer

#pragma once
// The chunk data a frame carries behind its payload, read from the end of
// the filled area towards its start: each chunk is its data followed by a
// u32 chunk id and a u32 data length. A remainder of at most 8 bytes before
// the first chunk is ignored.
// The lengths come from the frame, so they are checked against the room
// before them in 64-bit arithmetic, and nothing past `size` is read whatever
// `size_filled` claims.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

// Fills `chunks` in buffer order (first chunk first). `byte_order` 1234:
// the trailer values are in this machine's order; any other value: they are
// byte-swapped. Errors are GC_ERR_NOT_AVAILABLE with the reason.
Error parse_trailing_chunk_data(const std::uint8_t* base, std::size_t size, std::size_t size_filled,
                                std::int32_t byte_order, std::vector<SINGLE_CHUNK_DATA>& chunks);

} // namespace GenTL::Producer

#pragma once
// A buffer whose frames may carry chunk data behind the payload (see
// parse_trailing_chunk_data.h). The chunks are parsed on the first request
// after each reset and the answer, success or failure, is kept until the
// next reset.
// Thread-safe: requests and the reset of the kept answer share a mutex.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "gentl_producer/Buffer.h"

namespace GenTL::Producer {

class Buffer_with_trailing_chunk_data : public Buffer {
public:
    // The byte-order marker that means "as this machine stores them".
    static constexpr std::int32_t k_native_byte_order = 1234;
    static constexpr std::size_t k_reserved_chunks = 64;

    Buffer_with_trailing_chunk_data(std::int32_t byte_order, void* base, std::size_t size, void* user_ptr,
                                    bool user_memory);

    Error get_chunk_data(SINGLE_CHUNK_DATA* pChunkData, std::size_t* piNumChunks) override;
    void reset() override;

    std::int32_t byte_order() const noexcept { return m_byte_order; }

private:
    std::int32_t m_byte_order;
    std::mutex m_mutex;                 // guards m_parsed and m_chunks
    std::optional<Error> m_parsed;      // empty until the first request after a reset
    std::vector<SINGLE_CHUNK_DATA> m_chunks; // buffer order; keeps its capacity across frames
};

} // namespace GenTL::Producer

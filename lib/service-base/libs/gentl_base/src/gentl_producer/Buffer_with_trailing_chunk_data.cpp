/*
 * Serves the chunk list in two steps: a call with a null array asks for the count, a second one
 * copies the entries. One mutex spans parsing and copying, so concurrent callers share a single
 * parse and none sees a half-built list. Frames without chunk data are turned away before the
 * lock.
 */
#include "gentl_producer/Buffer_with_trailing_chunk_data.h"

#include <algorithm>

#include "gentl_producer/parse_trailing_chunk_data.h"

namespace GenTL::Producer {

Buffer_with_trailing_chunk_data::Buffer_with_trailing_chunk_data(std::int32_t byte_order, void* base,
                                                                 std::size_t size, void* user_ptr,
                                                                 bool user_memory)
    : Buffer(base, size, user_ptr, user_memory), m_byte_order(byte_order)
{
    m_chunks.reserve(k_reserved_chunks);
}

Error Buffer_with_trailing_chunk_data::get_chunk_data(SINGLE_CHUNK_DATA* pChunkData, std::size_t* piNumChunks)
{
    if (!frame().contains_chunk_data)
        return {GC_ERR_NO_DATA, "The buffer does not contain chunk data"};
    if (piNumChunks == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piNumChunks == nullptr"};
    std::lock_guard lock(m_mutex);
    // A failed answer is stored too, so a malformed frame is not parsed again on every request.
    if (!m_parsed) {
        auto parsed = parse_trailing_chunk_data(static_cast<const std::uint8_t*>(base()), size(), size_filled(),
                                                m_byte_order, m_chunks);
        if (parsed.ok() && m_chunks.empty())
            parsed = {GC_ERR_NO_DATA, "The buffer does not contain chunk data"};
        m_parsed = std::move(parsed);
    }
    if (!m_parsed->ok())
        return *m_parsed;
    const std::size_t count = m_chunks.size();
    if (pChunkData == nullptr) {
        *piNumChunks = count;
        return {};
    }
    // With 5 chunks and room for 3, nothing is copied and *piNumChunks becomes 5.
    if (*piNumChunks < count) {
        *piNumChunks = count;
        return {GC_ERR_BUFFER_TOO_SMALL, {}};
    }
    std::copy(m_chunks.begin(), m_chunks.end(), pChunkData);
    *piNumChunks = count;
    return {};
}

void Buffer_with_trailing_chunk_data::reset()
{
    Buffer::reset();
    if (!frame().contains_chunk_data)
        return;
    std::lock_guard lock(m_mutex);
    m_parsed.reset();
}

} // namespace GenTL::Producer

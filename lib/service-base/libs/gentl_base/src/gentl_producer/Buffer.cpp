/*
 * Keeps one buffer's memory range together with the description of the frame in it, and answers
 * information queries from both. A filler writes through memory() or write_payload() and describes
 * the result with set_frame(); get_info() then maps each command to a stored field, a fixed value
 * or the queue state. Filled size and frame description are set separately, so the filler has to
 * keep them consistent.
 */
#include "gentl_producer/Buffer.h"

#include <algorithm>
#include <cstring>

#include "gentl_producer/api_trace.h"
#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {

// Only records the pointers; this class neither allocates nor frees the memory. The state starts
// as announced and the frame fields at their defaults.
Buffer::Buffer(void* base, std::size_t size, void* user_ptr, bool user_memory)
    : Util::TrackedObject("Buffer"), m_base(base), m_size(size), m_user_ptr(user_ptr), m_user_memory(user_memory)
{
}

// Leaves both output arguments untouched; kinds with chunk data override it.
Error Buffer::get_chunk_data(SINGLE_CHUNK_DATA*, std::size_t*)
{
    return {GC_ERR_NO_DATA, "The buffer does not contain chunk data"};
}

void Buffer::reset()
{
    clear_frame_progress();
}

// The other frame fields stay, so frame ID, size and timestamp still report the previous frame
// until the next set_frame(). The queue state is not changed either.
void Buffer::clear_frame_progress() noexcept
{
    m_frame.payload_status = k_payload_none;
    m_size_filled = 0;
}

std::span<std::uint8_t> Buffer::memory() const noexcept
{
    // Without memory the span is empty whatever m_size says, which makes write_payload() copy
    // nothing.
    if (m_base == nullptr)
        return {};
    return {static_cast<std::uint8_t*>(m_base), m_size};
}

std::size_t Buffer::write_payload(const void* data, std::size_t length) noexcept
{
    const auto target = memory();
    // Excess data is cut off: 100 bytes offered to a 64-byte buffer copy 64. Null data counts as
    // length 0.
    const std::size_t count = data == nullptr ? 0 : std::min(length, target.size());
    // memcpy must not be given null pointers even for 0 bytes, and with a count of 0 either
    // pointer may be null.
    if (count > 0)
        std::memcpy(target.data(), data, count);
    m_size_filled = count;
    return count;
}

void Buffer::set_size_filled(std::size_t size_filled) noexcept
{
    // For fillers that write through memory() themselves and report the size afterwards.
    m_size_filled = std::min(size_filled, m_size);
}

void Buffer::trace_log_status() const
{
    if (auto* log = get_api_trace_logger(k_trace_buffers, spdlog::level::trace))
        log->trace("  buf={} status={}", static_cast<const void*>(this), static_cast<std::int32_t>(state()));
}

Error Buffer::get_info(BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) const
{
    const auto current = state();
    const auto bool8 = [&](bool value) { return write_info_bool8(piType, pBuffer, piSize, value ? 1 : 0); };
    const auto sizet = [&](std::size_t value) { return write_info_sizet(piType, pBuffer, piSize, value); };
    const auto uint64 = [&](std::uint64_t value) { return write_info_uint64(piType, pBuffer, piSize, value); };
    switch (iInfoCmd) {
    case BUFFER_INFO_BASE: return write_info_ptr(piType, pBuffer, piSize, m_base);
    case BUFFER_INFO_SIZE: return sizet(m_size);
    case BUFFER_INFO_USER_PTR: return write_info_ptr(piType, pBuffer, piSize, m_user_ptr);
    case BUFFER_INFO_TIMESTAMP: return uint64(m_frame.timestamp);
    case BUFFER_INFO_NEW_DATA:
        // An incomplete frame counts as new data too; after reset() the answer is false.
        return bool8(m_frame.payload_status == k_payload_incomplete || m_frame.payload_status == k_payload_complete);
    // True in the input queue, while being filled and in the output queue, so not only while
    // waiting for data.
    case BUFFER_INFO_IS_QUEUED: return bool8(current != buffer_state::announced);
    case BUFFER_INFO_IS_ACQUIRING: return bool8(current == buffer_state::being_filled);
    case BUFFER_INFO_IS_INCOMPLETE: return bool8(m_frame.payload_status == k_payload_incomplete);
    case BUFFER_INFO_SIZE_FILLED: return sizet(m_size_filled);
    case BUFFER_INFO_WIDTH: return sizet(m_frame.width);
    case BUFFER_INFO_HEIGHT: return sizet(m_frame.height);
    case BUFFER_INFO_XOFFSET: return sizet(0);
    case BUFFER_INFO_YOFFSET: return sizet(0);
    case BUFFER_INFO_XPADDING: return sizet(m_frame.x_padding);
    case BUFFER_INFO_YPADDING: return sizet(0);
    case BUFFER_INFO_FRAMEID: return uint64(m_frame.frame_id);
    // Depends on the delivered size alone, which reset() does not clear.
    case BUFFER_INFO_IMAGEPRESENT: return bool8(m_frame.data_size != 0);
    case BUFFER_INFO_IMAGEOFFSET: return sizet(0);
    case BUFFER_INFO_PAYLOADTYPE: return sizet(PAYLOAD_TYPE_IMAGE);
    case BUFFER_INFO_PIXELFORMAT: return uint64(m_frame.pixel_format);
    case BUFFER_INFO_PIXELFORMAT_NAMESPACE: return uint64(m_frame.pixel_format_namespace);
    case BUFFER_INFO_DELIVERED_IMAGEHEIGHT: return sizet(m_frame.height);
    case BUFFER_INFO_CHUNKLAYOUTID: return uint64(m_frame.chunk_layout_id);
    case BUFFER_INFO_PIXEL_ENDIANNESS: return write_info_int32(piType, pBuffer, piSize, PIXELENDIANNESS_LITTLE);
    case BUFFER_INFO_DATA_SIZE: return sizet(m_frame.data_size);
    // Same field as BUFFER_INFO_TIMESTAMP, since it is already kept in nanoseconds.
    case BUFFER_INFO_TIMESTAMP_NS: return uint64(m_frame.timestamp);
    // Compares the unclamped delivered size: 5000 bytes for a 4096-byte buffer answer true, while
    // the filled size stays at most 4096.
    case BUFFER_INFO_DATA_LARGER_THAN_BUFFER: return bool8(m_size < m_frame.data_size);
    case BUFFER_INFO_CONTAINS_CHUNKDATA: return bool8(m_frame.contains_chunk_data);
    default: return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

} // namespace GenTL::Producer

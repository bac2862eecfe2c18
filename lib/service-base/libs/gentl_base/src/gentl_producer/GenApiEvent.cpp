/*
 * Queues events as fixed-layout byte records and reads fields back from a record the consumer
 * passes in. push_event writes each number byte by byte, so the layout does not depend on the
 * host's byte order, and deliver copies the record out unchanged. answer_data_info decodes the id
 * and the data; the two optional values can be read only from the record itself.
 */
#include "gentl_producer/GenApiEvent.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {
namespace {

// Lowest byte first: 0x0102 is stored as 02 01 followed by six zero bytes.
void store_u64(std::uint8_t* at, std::uint64_t value) noexcept
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Starts at the highest byte and shifts each earlier one in below it, so 02 01 and six zeros give
// 0x0102 again.
std::uint64_t load_u64(const std::uint8_t* at) noexcept
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

} // namespace

GenApiEvent::GenApiEvent(EVENT_TYPE event_type)
    : EventImplBase2(m_mutex, event_type, k_record_size, k_max_data_length)
{
}

void GenApiEvent::push_event(std::uint64_t event_id, const void* data, std::size_t length,
                             std::optional<std::uint64_t> value1, std::optional<std::uint64_t> value2)
{
    if (data == nullptr)
        length = 0;
    length = std::min(length, k_max_data_length);
    std::lock_guard lock(m_mutex);
    if (m_records.size() >= k_max_queued)
        return;
    auto& entry = m_records.emplace_back();
    // The zeros stand for absent values, their flags and the unused data bytes, so no stale memory
    // reaches the consumer.
    entry.fill(0);
    store_u64(entry.data() + k_id_offset, event_id);
    if (value1) {
        store_u64(entry.data() + k_value1_offset, *value1);
        // The flag tells a value of 0 from an absent one, as both leave zeros in the value field.
        entry[k_value1_present_offset] = 1;
    }
    if (value2) {
        store_u64(entry.data() + k_value2_offset, *value2);
        entry[k_value2_present_offset] = 1;
    }
    store_u64(entry.data() + k_data_length_offset, length);
    if (length > 0)
        std::memcpy(entry.data() + k_data_offset, data, length);
    // Comes last, so the record is complete before a waiter can take the lock and deliver it.
    fire_locked(1);
}

std::size_t GenApiEvent::queued_count()
{
    return m_records.size();
}

void GenApiEvent::discard_all()
{
    m_records.clear();
}

Error GenApiEvent::deliver(void* pBuffer, std::size_t* piSize)
{
    if (*piSize < k_record_size)
        return {GC_ERR_BUFFER_TOO_SMALL,
                fmt::format("Buffer too small, expected {} bytes ({} provided)", k_record_size, *piSize)};
    std::memcpy(pBuffer, m_records.front().data(), k_record_size);
    *piSize = k_record_size;
    m_records.pop_front();
    return {};
}

Error GenApiEvent::answer_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                    INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize)
{
    if (iInSize < k_record_size)
        return {GC_ERR_INVALID_PARAMETER, "iInSize too small"};
    const auto* bytes = static_cast<const std::uint8_t*>(pInBuffer);
    const std::uint64_t event_id = load_u64(bytes + k_id_offset);
    switch (iInfoCmd) {
    case EVENT_DATA_ID:
        // Upper-case hexadecimal without prefix or padding: id 0x9001 becomes "9001".
        return write_info_string(piType, pOutBuffer, piOutSize, fmt::format("{:X}", event_id));
    // A length field of 5000 is taken as 600, and 48 + 600 ends exactly at the record's 648 bytes.
    case EVENT_DATA_VALUE: {
        // The record is the consumer's: its length never reaches past the record.
        const auto length =
            std::min<std::uint64_t>(load_u64(bytes + k_data_length_offset), k_max_data_length);
        return write_info_buffer(piType, pOutBuffer, piOutSize, bytes + k_data_offset, length);
    }
    case EVENT_DATA_NUMID:
        return write_info_uint64(piType, pOutBuffer, piOutSize, event_id);
    default:
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

} // namespace GenTL::Producer

/*
 * Holds a device's errors in a queue of fixed-size records and hands them out one at a time. A
 * pushing thread builds its record outside the lock, then queues and fires it under the lock; the
 * base's get_data calls deliver under that same lock once a record waits. Answering questions
 * about a delivered record uses the consumer's bytes alone, so it needs no lock.
 */
#include "gentl_producer/ErrorEvent.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {
namespace {

Error too_small(std::size_t given)
{
    return {GC_ERR_BUFFER_TOO_SMALL, fmt::format("Buffer too small, expected {} bytes ({} provided)",
                                                 ErrorEvent::k_record_size, given)};
}

} // namespace

ErrorEvent::ErrorEvent() : EventImplBase2(m_mutex, EVENT_ERROR, k_record_size, k_info_data_size) {}

void ErrorEvent::push_error(GC_ERROR code, std::string_view text)
{
    ErrorData record{};
    record.code = code;
    // One byte is kept back for the terminator: a text of 300 characters stores 255, and text[255]
    // stays zero from the initialisation above.
    const auto length = std::min(text.size(), sizeof(record.text) - 1);
    std::memcpy(record.text, text.data(), length);
    std::lock_guard lock(m_mutex);
    // A dropped error is not counted as fired either, since fire_locked is not reached.
    if (m_records.size() >= k_max_queued)
        return;
    m_records.push_back(record);
    fire_locked(1);
}

std::size_t ErrorEvent::queued_count()
{
    return m_records.size();
}

void ErrorEvent::discard_all()
{
    m_records.clear();
}

Error ErrorEvent::deliver(void* pBuffer, std::size_t* piSize)
{
    if (*piSize < k_record_size)
        return too_small(*piSize);
    std::memcpy(pBuffer, &m_records.front(), k_record_size);
    *piSize = k_record_size;
    m_records.pop_front();
    return {};
}

Error ErrorEvent::answer_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                   INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize)
{
    if (iInSize < k_record_size)
        return too_small(iInSize);
    // The consumer's copy: read without assuming alignment or a terminator.
    ErrorData record;
    std::memcpy(&record, pInBuffer, k_record_size);
    switch (iInfoCmd) {
    case EVENT_DATA_ID:
        return write_info_int32(piType, pOutBuffer, piOutSize, record.code);
    case EVENT_DATA_VALUE:
        return write_info_string(piType, pOutBuffer, piOutSize,
                                 std::string_view(record.text, ::strnlen(record.text, sizeof(record.text))));
    case EVENT_DATA_NUMID:
        // The code is sign-extended, so -1002 is reported as 0xFFFFFFFFFFFFFC16.
        return write_info_uint64(piType, pOutBuffer, piOutSize,
                                 static_cast<std::uint64_t>(static_cast<std::int64_t>(record.code)));
    default:
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

} // namespace GenTL::Producer

/*
 * Runs the waiting side of a queued event: a consumer blocks in get_data until the kind has a
 * record, a kill is pending, the event is closed or the deadline passes. A producer stores its
 * record under the shared queue lock and calls fire_locked, which counts it and wakes the waiters.
 * Each waiter then checks the state afresh, close first, then kills, then data. get_info takes the
 * same lock for the queue length and the fired count, while get_data_info goes to the kind without
 * it.
 */
#include "gentl_producer/EventImplBase2.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "gentl_producer/event_wait.h"
#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {
namespace {

using wall_clock = std::chrono::system_clock;

std::int64_t wall_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall_clock::now().time_since_epoch()).count();
}

} // namespace

EventImplBase2::EventImplBase2(std::mutex& queue_lock, EVENT_TYPE event_type, std::uint64_t max_data_size,
                               std::uint64_t max_info_data_size)
    : m_event_type(event_type), m_max_data_size(max_data_size), m_max_info_data_size(max_info_data_size),
      m_queue_lock(&queue_lock)
{
}

Error EventImplBase2::get_data(void* pBuffer, std::size_t* piSize, std::uint64_t iTimeout)
{
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    // Checked before the wait, so a short buffer fails at once and the queue keeps its record.
    if (*piSize < m_max_data_size)
        return {GC_ERR_BUFFER_TOO_SMALL,
                fmt::format("Buffer too small, expected {} bytes ({} provided)", m_max_data_size, *piSize)};
    // Refused before anything could be written through it.
    if (pBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr"};
    // Worked out once, so wake-ups that bring this consumer nothing do not lengthen its wait. An
    // empty deadline means waiting without limit.
    const auto deadline = event_deadline(wall_nanoseconds(), iTimeout);

    std::unique_lock lock(*m_queue_lock);
    for (;;) {
        if (m_closed)
            return event_closed_by_parent();
        if (m_kills > 0) {
            // A pending kill goes before queued data.
            --m_kills;
            return {GC_ERR_ABORT, {}};
        }
        if (queued_count() > 0)
            return deliver(pBuffer, piSize);
        if (!deadline) {
            m_wake.wait(lock);
        } else {
            m_wake.wait_until(lock, wall_clock::time_point(std::chrono::duration_cast<wall_clock::duration>(
                                        std::chrono::nanoseconds(*deadline))));
            // The clock decides, not the result of the wait: a wake-up before the deadline goes
            // round to the checks again.
            if (wall_nanoseconds() >= *deadline)
                return {GC_ERR_TIMEOUT, "Timeout elapsed while waiting for event"};
        }
    }
}

Error EventImplBase2::get_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                    INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize)
{
    if (pInBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pInBuffer == nullptr"};
    if (piType == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piType == nullptr"};
    if (piOutSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piOutSize == nullptr"};
    return answer_data_info(pInBuffer, iInSize, iInfoCmd, piType, pOutBuffer, piOutSize);
}

Error EventImplBase2::get_info(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                               std::size_t* piSize)
{
    if (piType == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piType == nullptr"};
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    switch (iInfoCmd) {
    case EVENT_EVENT_TYPE:
        return write_info_int32(piType, pBuffer, piSize, m_event_type);
    case EVENT_NUM_IN_QUEUE: {
        std::size_t queued = 0;
        {
            // The lock covers only the count; the writer runs after it is released, so producers
            // are not held up meanwhile.
            std::lock_guard lock(*m_queue_lock);
            queued = queued_count();
        }
        return write_info_sizet(piType, pBuffer, piSize, queued);
    }
    case EVENT_NUM_FIRED: {
        std::uint64_t fired = 0;
        {
            std::lock_guard lock(*m_queue_lock);
            fired = m_fired;
        }
        return write_info_uint64(piType, pBuffer, piSize, fired);
    }
    case EVENT_SIZE_MAX:
        return write_info_sizet(piType, pBuffer, piSize, m_max_data_size);
    case EVENT_INFO_DATA_SIZE_MAX:
        return write_info_sizet(piType, pBuffer, piSize, m_max_info_data_size);
    default:
        return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

Error EventImplBase2::flush()
{
    // Only the queue is emptied; the fired count and pending kills stay.
    std::lock_guard lock(*m_queue_lock);
    discard_all();
    return {};
}

Error EventImplBase2::kill()
{
    // With nobody waiting, the kill stays pending and ends the next get_data. The count stops at
    // 2147483647 instead of overflowing.
    std::lock_guard lock(*m_queue_lock);
    if (m_kills < std::numeric_limits<std::int32_t>::max())
        ++m_kills;
    // All waiters wake, but the first to take the lock uses up the kill; the others find m_kills
    // at 0 and wait on.
    m_wake.notify_all();
    return {};
}

void EventImplBase2::close()
{
    std::lock_guard lock(*m_queue_lock);
    m_closed = true;
    m_wake.notify_all();
}

void EventImplBase2::fire_locked(std::uint64_t count)
{
    m_fired += count;
    m_wake.notify_all();
}

} // namespace GenTL::Producer

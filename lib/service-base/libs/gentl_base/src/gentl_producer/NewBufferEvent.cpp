/*
 * Hands the buffers of a stream's output queue to waiting consumers, one buffer per successful
 * get_data call. The queue's mutex also guards the fired count, the pending kills and the closed
 * flag, so a waiter tests all of them and falls asleep without a gap in which a change could slip
 * by. Deliveries, kills and close change that state under the mutex and notify; a woken waiter
 * whose deadline has not passed then decides again from the top of its loop.
 */
#include "gentl_producer/NewBufferEvent.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "gentl_producer/api_trace.h"
#include "gentl_producer/event_wait.h"
#include "gentl_producer/info_writers.h"

namespace GenTL::Producer {
namespace {

using steady_clock = std::chrono::steady_clock;

std::int64_t steady_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

DataStreamImpl::NewBufferEvent::NewBufferEvent(std::shared_ptr<buffer_output_queue> queue)
    : m_queue(std::move(queue))
{
}

Error DataStreamImpl::NewBufferEvent::get_data(void* pBuffer, std::size_t* piSize, std::uint64_t iTimeout)
{
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    // A size larger than the record is accepted; on success *piSize comes back as k_data_size, the
    // bytes really written.
    if (*piSize < k_data_size)
        return {GC_ERR_BUFFER_TOO_SMALL,
                fmt::format("Buffer too small, expected {} bytes ({} provided)", k_data_size, *piSize)};
    // Refused before a buffer could be taken from the queue and lost.
    if (pBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pBuffer == nullptr"};
    // Fixed once before the loop, so wakes meant for other waiters cannot stretch the time-out. An
    // empty deadline means waiting without limit.
    const auto deadline = event_deadline(steady_nanoseconds(), iTimeout);

    std::unique_lock lock(m_queue->mutex());
    // The order of the tests sets the priority: closed, then a pending kill, then a queued buffer,
    // then the source's error. The queue is looked at before the first wait, so a buffer already
    // there is handed out even when the deadline is now.
    for (;;) {
        if (m_closed)
            return event_closed_by_parent();
        // Each aborted wait uses up one kill: with two kills pending and three waiters, two return
        // GC_ERR_ABORT and the third goes on waiting. A kill that finds no waiter stays pending
        // for a later call.
        if (m_kills > 0) {
            --m_kills;
            return {GC_ERR_ABORT, {}};
        }
        if (Buffer* buffer = m_queue->front_locked()) {
            // Read while the buffer is still queued: once it is `announced`
            // the consumer may revoke it.
            const EVENT_NEW_BUFFER_DATA data{buffer->handle(), buffer->user_ptr()};
            m_queue->pop_front_locked();
            // The data is a local copy by now, so the consumer's memory and the log are written
            // without holding up the filler.
            lock.unlock();
            std::memcpy(pBuffer, &data, sizeof(data));
            *piSize = k_data_size;
            if (auto* log = get_api_trace_logger(k_trace_buffers, spdlog::level::trace))
                log->trace("OutputQueue EVENT_NEW_BUFFER_DATA: ptr={}.", data.BufferHandle);
            return {};
        }
        // Tested only once the queue is empty, so buffers delivered before the source went away
        // still reach the consumer.
        if (const auto& gone = m_queue->source_error_locked())
            return *gone;
        if (!deadline) {
            m_wake.wait(lock);
        } else {
            m_wake.wait_until(lock, steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(
                                        std::chrono::nanoseconds(*deadline))));
            // Judged by the clock and not by the wait's result: a wake before the deadline,
            // spurious or for another waiter, goes round the loop again.
            if (steady_nanoseconds() >= *deadline)
                return {GC_ERR_TIMEOUT, "Timeout elapsed while waiting for event"};
        }
        if (m_closed)
            return event_closed_by_parent();
    }
}

Error DataStreamImpl::NewBufferEvent::get_data_info(const void* pInBuffer, std::size_t iInSize,
                                                    EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                                    void* pOutBuffer, std::size_t* piOutSize)
{
    if (pInBuffer == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "pInBuffer == nullptr"};
    if (piType == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piType == nullptr"};
    if (piOutSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piOutSize == nullptr"};
    if (iInSize < k_data_size)
        return {GC_ERR_INVALID_PARAMETER, fmt::format("iInSize too small. Expected {} bytes.", k_data_size)};
    EVENT_NEW_BUFFER_DATA data{};
    // Copied out because the consumer's memory need not be aligned for the structure; bytes beyond
    // k_data_size are ignored.
    std::memcpy(&data, pInBuffer, sizeof(data));
    switch (iInfoCmd) {
    case EVENT_DATA_ID: return write_info_ptr(piType, pOutBuffer, piOutSize, data.BufferHandle);
    case EVENT_DATA_VALUE: return write_info_ptr(piType, pOutBuffer, piOutSize, data.pUserPointer);
    case EVENT_DATA_NUMID:
        // The numeric id is the buffer handle's pointer value as an integer.
        return write_info_uint64(piType, pOutBuffer, piOutSize, reinterpret_cast<std::uintptr_t>(data.BufferHandle));
    default: return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

Error DataStreamImpl::NewBufferEvent::get_info(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                               std::size_t* piSize)
{
    if (piType == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piType == nullptr"};
    if (piSize == nullptr)
        return {GC_ERR_INVALID_PARAMETER, "piSize == nullptr"};
    switch (iInfoCmd) {
    case EVENT_EVENT_TYPE: return write_info_int32(piType, pBuffer, piSize, EVENT_NEW_BUFFER);
    case EVENT_NUM_IN_QUEUE: return write_info_sizet(piType, pBuffer, piSize, m_queue->size());
    case EVENT_NUM_FIRED: {
        std::uint64_t fired = 0;
        {
            std::lock_guard lock(m_queue->mutex());
            // Counts deliveries, not fetches: neither taking a buffer nor flushing lowers it.
            fired = m_fired;
        }
        return write_info_uint64(piType, pBuffer, piSize, fired);
    }
    case EVENT_SIZE_MAX: return write_info_sizet(piType, pBuffer, piSize, k_data_size);
    case EVENT_INFO_DATA_SIZE_MAX: return write_info_sizet(piType, pBuffer, piSize, k_info_data_size);
    default: return {GC_ERR_NOT_IMPLEMENTED, {}};
    }
}

Error DataStreamImpl::NewBufferEvent::flush()
{
    // The event has no queue of its own, so this empties the stream's output queue; the fired
    // count and pending kills are not touched here.
    m_queue->clear();
    return {};
}

Error DataStreamImpl::NewBufferEvent::kill()
{
    std::lock_guard lock(m_queue->mutex());
    // Stops at the largest value, since overflowing the signed counter would be undefined
    // behaviour.
    if (m_kills < std::numeric_limits<std::int32_t>::max())
        ++m_kills;
    m_wake.notify_all();
    return {};
}

void DataStreamImpl::NewBufferEvent::close()
{
    // Setting the flag under the mutex keeps a waiter from testing it, missing the notification
    // and then sleeping on.
    std::lock_guard lock(m_queue->mutex());
    m_closed = true;
    m_wake.notify_all();
}

void DataStreamImpl::NewBufferEvent::fire_locked()
{
    ++m_fired;
    // All waiters wake for one buffer; the first to get the mutex takes it, and the others find
    // the queue empty and wait on with their old deadlines.
    m_wake.notify_all();
}

} // namespace GenTL::Producer

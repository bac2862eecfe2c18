#pragma once
// Waiting, counting, killing and closing of a queued event kind; the kind
// supplies its queue (queued_count, discard_all, deliver, answer_data_info)
// and the mutex that guards it, which is also the one waits release.
// Thread-safe: any number of consumer threads may wait while producer
// threads push; a kill ends exactly one wait, a close ends them all for good.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "gentl_producer/IEvent.h"
#include "gentl_producer/gentl_error.h"
#include "gentl_producer/gentl_types.h"

namespace GenTL::Producer {

class EventImplBase2 : public IEvent {
public:
    // `queue_lock` belongs to the concrete kind and must outlive this base;
    // the constructor only keeps its address.
    EventImplBase2(std::mutex& queue_lock, EVENT_TYPE event_type, std::uint64_t max_data_size,
                   std::uint64_t max_info_data_size);
    ~EventImplBase2() override = default;

    EventImplBase2(const EventImplBase2&) = delete;
    EventImplBase2& operator=(const EventImplBase2&) = delete;

    Error get_data(void* pBuffer, std::size_t* piSize, std::uint64_t iTimeout) override;
    Error get_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                        INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize) override;
    Error get_info(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                   std::size_t* piSize) override;
    Error flush() override;
    Error kill() override;
    void close() override;

protected:
    // Called with the queue lock held.
    virtual std::size_t queued_count() = 0;
    virtual void discard_all() = 0;
    // Moves the oldest event into the buffer (at least max data size bytes)
    // and sets the size.
    virtual Error deliver(void* pBuffer, std::size_t* piSize) = 0;
    // Called without the lock; reads only the consumer's record.
    virtual Error answer_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                   INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize) = 0;

    // Counts `count` more fired events and wakes every waiter. The caller
    // holds the queue lock.
    void fire_locked(std::uint64_t count);

private:
    EVENT_TYPE m_event_type;
    std::uint64_t m_max_data_size;
    std::uint64_t m_max_info_data_size;
    std::mutex* m_queue_lock;
    std::condition_variable m_wake; // signalled on every fire, kill and close
    std::uint64_t m_fired = 0;      // guarded by the queue lock
    std::int32_t m_kills = 0;       // pending kills; guarded by the queue lock
    bool m_closed = false;          // guarded by the queue lock; never cleared
};

} // namespace GenTL::Producer

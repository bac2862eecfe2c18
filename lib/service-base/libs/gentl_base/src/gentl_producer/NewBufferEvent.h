#pragma once
// The EVENT_NEW_BUFFER event of a data stream. It keeps no queue of its own:
// EventGetData takes the oldest buffer of the stream's output queue, whose
// mutex guards the event's counters too, and answers its handle and user
// pointer (EVENT_NEW_BUFFER_DATA). Deadlines use the steady clock. Once the
// queue's source is gone, a wait finding the queue empty ends with the
// source's error instead of waiting for a buffer that cannot come.
// Thread-safe: any number of consumers may wait while the filler delivers;
// every delivery, kill and close wakes them all, a kill ends exactly one
// wait, a close ends them all for good.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gentl_producer/DataStreamImpl.h"
#include "gentl_producer/IEvent.h"
#include "gentl_producer/buffer_output_queue.h"

namespace GenTL::Producer {

class DataStreamImpl::NewBufferEvent final : public IEvent {
public:
    static constexpr std::size_t k_data_size = sizeof(EVENT_NEW_BUFFER_DATA);
    static constexpr std::size_t k_info_data_size = 8;

    explicit NewBufferEvent(std::shared_ptr<buffer_output_queue> queue);

    Error get_data(void* pBuffer, std::size_t* piSize, std::uint64_t iTimeout) override;
    Error get_data_info(const void* pInBuffer, std::size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                        INFO_DATATYPE* piType, void* pOutBuffer, std::size_t* piOutSize) override;
    Error get_info(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, std::size_t* piSize) override;
    Error flush() override;
    Error kill() override;
    void close() override;

    // Counts one delivery and wakes every waiter; the caller holds the
    // output queue's mutex.
    void fire_locked();
    // Wakes every waiter to see the queue's source error; the caller holds
    // the output queue's mutex.
    void wake_locked() { m_wake.notify_all(); }

private:
    std::shared_ptr<buffer_output_queue> m_queue;
    std::condition_variable m_wake;
    std::uint64_t m_fired = 0; // guarded by the queue's mutex
    std::int32_t m_kills = 0;  // pending kills; guarded by the queue's mutex
    bool m_closed = false;     // guarded by the queue's mutex; never cleared
};

} // namespace GenTL::Producer

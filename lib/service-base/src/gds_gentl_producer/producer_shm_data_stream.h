#pragma once
// The data stream that takes its frames from the service's shared-memory
// slots. At start it opens the channel's semaphore and maps one block per
// service buffer and runs a stream thread; the thread wakes on every post,
// asks the service for the ready slot, checks the slot header, copies the
// frame into the next queued GenTL buffer, hands the slot back at once and
// delivers the buffer. Every slot the service handed out goes back exactly
// once; a bad header or a missing buffer gives the slot straight back. The
// thread also asks when no post came for a while, so that it notices a
// closed connection: the stream's waits then end with the device-lost error.
// Thread-safe: the stream mutex is held while one slot is handled; the
// blocks and the semaphore change only while no thread runs.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "gds_gentl_producer/device_data_stream_base.h"
#include "gds_helper/named_semaphore.h"
#include "gds_helper/shm_block.h"

namespace gds_producer {

class producer_shm_data_stream : public device_data_stream_base {
public:
    // The slot header the service writes at the start of every block.
    static constexpr std::uint64_t k_slot_header_size = 64;
    // Posts that wake a waiting stream thread for a stop.
    static constexpr int k_stop_posts = 100;
    // Longest wait for a post before the thread asks the service anyway.
    static constexpr std::chrono::milliseconds k_idle_check{250};
    // The stream thread's name as system tools show it (at most 15 characters).
    static constexpr const char* k_thread_name = "gtl-ds-stream";

    using device_data_stream_base::device_data_stream_base;
    ~producer_shm_data_stream() override;

    std::size_t get_payload_size() override;

protected:
    GenTL::Error open_stream() override;
    GenTL::Error on_stream_started() override;
    void close_stream() override;
    void wait_for_stream_thread() override;

private:
    void stream_thread_main(std::stop_token stop);
    // The error of the service call; `connection_closed` when the service is gone.
    std::error_code handle_ready_slot();
    // Copies block `id` into the buffer; false when its header is unusable.
    bool fill_buffer(const gds_helper::shm_block& block, GenTL::Producer::Buffer& buffer);
    void release_slot(std::uint64_t id);

    gds_helper::named_semaphore m_semaphore;
    std::vector<gds_helper::shm_block> m_blocks;  // index = the service's buffer id
    std::mutex m_stream_mutex;        // held while the thread handles one slot
    std::jthread m_thread;
    std::uint64_t m_last_lost_total = 0;     // stream thread only
    std::uint64_t m_last_dropped_total = 0;  // stream thread only
};

} // namespace gds_producer

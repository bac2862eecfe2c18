#pragma once
// The service's side of the frame hand-over of one device: a fixed set of
// frame slots (one shared-memory segment each: a shm_frame_header, then room
// for one frame) and one named semaphore posted once per ready slot. The
// capture thread takes a free slot, fills it and delivers it; the stream
// client's RPC object hands the oldest ready slot to the client and takes it
// back. At most ready_limit slots wait as ready: when the client falls
// behind, the oldest waiting frame is dropped and its slot reused.
//
// Every slot is in exactly one place: the free list, the capture side's
// hands, the ready queue or the client's hands; a slot id from the client is
// accepted only back from the client's hands.
//
// Thread-safe: the capture thread, the owning client's RPC threads and the
// thread that opens or closes the stream call in concurrently.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/shm_block.h"
#include "gds_ipc_interface/stream_channel_pending_buffers_result.h"
#include "gds_ipc_interface/stream_channel_shm_info.h"
#include "gds_shared/shm_frame_header.h"

namespace gds_service {

class shm_stream_channel {
public:
    struct open_params {
        std::uint64_t buffer_size = 0;  // payload bytes per slot
        std::uint64_t buffer_count = 0; // number of slots
        std::uint64_t ready_limit = 3;  // most slots that may wait as ready
    };

    // A slot in the capture side's hands; the other fields mean something
    // only when valid is true.
    struct frame_slot {
        std::uint64_t id = 0;
        std::byte* payload = nullptr;
        std::uint64_t capacity = 0; // most payload bytes the slot holds
        gds_shared::shm_frame_header* header = nullptr;
        bool valid = false;
    };

    // name: the device id; bytes that do not belong in a POSIX object name
    // are replaced (see channel_name).
    explicit shm_stream_channel(std::string_view name);
    shm_stream_channel(const shm_stream_channel&) = delete;
    shm_stream_channel& operator=(const shm_stream_channel&) = delete;
    ~shm_stream_channel();

    // Creates the semaphore and the slots; an open channel, or one still
    // closing, is refused (EBUSY).
    // A failure leaves the channel closed with nothing created.
    // With the user of the client the stream serves, the slots and the
    // semaphore are that user's alone (mode 0600) from the moment each
    // exists; without one they are shared with the group like every other
    // object.
    std::error_code stream_open(const open_params& params, std::optional<uid_t> client_user = std::nullopt);
    // Removes the slots and the semaphore. Waits (bounded) for a slot that
    // the capture side is filling, so no segment is unmapped under its writes.
    void stream_close();

    // Capture side. A slot that is not valid means no slot was free: the
    // caller counts a lost frame.
    frame_slot get_free_buffer();
    // payload_size above the slot's capacity is cut to the capacity. On a
    // closed channel, or for a slot not taken from this open stream, nothing
    // is queued.
    void deliver_buffer(const frame_slot& slot, std::uint64_t payload_size, std::uint32_t pixel_format,
                        std::uint32_t width, std::uint32_t height, std::uint8_t flag, std::uint64_t timestamp_ns);
    void count_lost_frame() noexcept { m_lost_count.fetch_add(1, std::memory_order_relaxed); }

    // Client side: the counters and at most one ready slot, now the client's.
    gds_ipc_interface::stream_channel_pending_buffers_result get_pending_buffers();
    // Takes back a slot that get_pending_buffers handed out; anything else is 22.
    std::error_code queue_free_buffer(std::uint64_t id);
    // The names clients open; empty while the channel is closed.
    std::optional<gds_ipc_interface::stream_channel_shm_info> open_info() const;

    const std::string& name() const noexcept { return m_name; }
    std::uint64_t header_size() const noexcept { return m_header_size; }

    // The device id as a name prefix: every byte outside [A-Za-z0-9._-]
    // becomes "_", cut to 64 bytes.
    static std::string channel_name(std::string_view device_id);

private:
    enum class slot_state : std::uint8_t { free, capture, ready, client };

    struct slot_set {
        gds_helper::named_semaphore semaphore;
        std::vector<gds_helper::shm_block> slots;
    };

    std::expected<slot_set, std::error_code> create_slot_set(const open_params& params,
                                                             std::optional<uid_t> client_user) const;
    // Queues a delivered slot; the semaphore to post for it, or null when
    // nothing was queued or the frame went without a post.
    std::shared_ptr<gds_helper::named_semaphore> queue_delivery(const frame_slot& slot, std::uint64_t payload_size,
                                                                std::uint32_t pixel_format, std::uint32_t width,
                                                                std::uint32_t height, std::uint8_t flag,
                                                                std::uint64_t timestamp_ns);
    bool holds_capture_slot_locked(const frame_slot& slot) const;
    gds_shared::shm_frame_header* header_locked(std::uint64_t id) const;
    void drop_oldest_ready_locked();
    // A slot's object was shrunk by its client: nothing more is handed out
    // or delivered until the stream is closed. Warns once.
    void stop_broken_locked(std::uint64_t id);

    const std::string m_name;
    const std::uint64_t m_header_size;
    std::atomic<std::uint64_t> m_lost_count{0}; // bumped by the capture side without the mutex
    mutable std::mutex m_mutex; // guards everything below and the header writes
    std::condition_variable m_capture_returned; // m_capture_held dropped to 0 on a closed channel
    std::uint64_t m_ready_limit = 3;
    std::uint64_t m_next_frame_id = 0;
    std::uint64_t m_dropped_count = 0;
    std::deque<std::uint64_t> m_ready; // oldest first
    std::vector<std::uint64_t> m_free; // taken from the back
    std::vector<slot_state> m_states;  // index = slot id
    std::vector<std::uint64_t> m_frame_ids; // per slot; never read back from shared memory
    std::size_t m_capture_held = 0;
    int m_closing = 0; // closes waiting for the capture side; an open meanwhile is refused
    bool m_broken = false; // a slot was shrunk under us; reset by the next open
    std::optional<uid_t> m_client_user; // of the open stream
    // Shared with a delivery that posts it once the mutex is released.
    std::shared_ptr<gds_helper::named_semaphore> m_semaphore;
    std::vector<gds_helper::shm_block> m_slots; // index = slot id
    // Slots a close had to give up waiting for: still mapped, so a late write
    // of the capture side lands in memory we own; released with the channel.
    std::vector<gds_helper::shm_block> m_retired;
    std::optional<gds_ipc_interface::stream_channel_shm_info> m_open_info; // present exactly while open
};

} // namespace gds_service

#pragma once
// One direction of a connection: a shared-memory segment with a control page
// and sixteen 4096-byte packet blocks, and two named semaphores. The sender
// takes a free block, writes one packet into it and queues it; the receiver
// takes queued blocks in order and gives them back. Notification ids 0-511
// travel beside the packets as bits that coalesce. A wait on a semaphore
// first looks for a post for a while (up to 20 µs, see adaptive_spin) and
// only then sleeps; each waiting side learns its own budget.
//
// The peer is untrusted: block numbers and ring indexes read from the page
// are checked before they address anything, and a segment too small for the
// layout is refused. Not internally locked: shm_channel_handle serialises
// the operations of one process; close() may run on any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "gds_helper/named_semaphore.h"
#include "gds_helper/semaphore_ops.h"
#include "gds_helper/shm_block.h"
#include "ipc_rpc/impl/adaptive_spin.h"
#include "ipc_rpc/impl/shm_channel_control.h"

namespace ipc_rpc::impl {

enum class channel_item_kind : int {
    closed = 0,
    packet = 1,
    notifications = 2,
    // Only from a wait that may end early: woken without an item, or (when
    // the notification words were to be left alone) bits are set.
    nothing = 3,
    notifications_pending = 4,
};

struct channel_item {
    channel_item_kind kind = channel_item_kind::closed;
    std::byte* block = nullptr;     // null when the ring named no block of ours
    std::size_t size = 0;           // 4096, or 0 with a null block
    std::array<std::uint64_t, k_notification_words> notification_words{};
};

class shared_memory_impl {
    struct private_tag {};

public:
    // Creating side. Segment "/" + name + "_" + uuid with the semaphores
    // "…sent_sem" and "…free_sem", all new; every block starts free. With a
    // client's user, the segment and both semaphores are that user's alone
    // (0600) from the moment each exists. Throws std::system_error; a
    // failure part-way removes what was made. A name over 81 characters
    // would not fit the control page: ENAMETOOLONG.
    static std::shared_ptr<shared_memory_impl> create(std::string_view name,
                                                      std::optional<uid_t> client = std::nullopt);

    // Opening side, by the segment's full name. Refuses a segment smaller
    // than the layout (EINVAL) and semaphore names in the page that are empty,
    // not "/"-rooted or contain a further "/". Throws std::system_error;
    // never unlinks anything.
    static std::shared_ptr<shared_memory_impl> open(const std::string& segment_name);

    shared_memory_impl(private_tag, gds_helper::semaphore_handle sent, gds_helper::semaphore_handle free,
                       gds_helper::shm_segment segment) noexcept;
    shared_memory_impl(const shared_memory_impl&) = delete;
    shared_memory_impl& operator=(const shared_memory_impl&) = delete;

    // Sender, in two steps so that a caller can wait without holding a lock:
    // wait_free_block blocks until the free semaphore grants a block, false
    // when the channel is or becomes closed or waiting fails;
    // take_free_block then takes it from the free ring.
    enum class take_result { taken, empty, no_block };
    bool wait_free_block();
    // The same, waiting at most until `deadline` on the steady clock.
    enum class grant { granted, closed, timed_out };
    grant wait_free_block_until(std::chrono::steady_clock::time_point deadline);
    // The same without waiting: false when no block is granted at once.
    bool try_wait_free_block();
    // `empty`: a wake-up without a block (wait again); `no_block`: the ring
    // named a block number that is not one of ours.
    take_result take_free_block(std::span<std::byte>& block);
    // Queues a block from take_free_block; false when closed or when the
    // pointer is not one of this channel's blocks.
    bool post_block(const std::byte* block);
    // Sets the id's bit and wakes the receiver when the bit was clear. Ids
    // above 511 are ignored. False only when closed.
    bool notify(std::uint64_t id);

    // Receiver. Queued packets first, then the notification words taken
    // together; blocks until there is either, or the channel closes.
    channel_item wait_item();
    // One round of wait_item: looks, waits once on the semaphore unless
    // something is there, looks again, and answers `nothing` when still
    // nothing is there. With take_notifications false the words stay in the
    // page and set bits answer `notifications_pending`. `hook` is told
    // before the wait puts the thread to sleep.
    channel_item wait_item_once(bool take_notifications, before_sleep* hook = nullptr);
    // Wakes a thread of this process blocked in the receiver's wait, which
    // then finds nothing. Any thread.
    void wake_receiver() noexcept;
    // Gives a block from wait_item back to the sender. A size of 0, a pointer
    // outside the blocks or a closed channel gives nothing back. The block
    // goes back to the ring at once; its post waits, up to a batch, while
    // more packets are queued or the sender still holds granted blocks: a
    // sender that streams a long answer is then woken once per batch
    // instead of once per block. The receiver posts what waits before it
    // sleeps, so the sender is never kept waiting by a receiver at rest.
    void release_block(const std::byte* block, std::size_t size);

    // Either side, any thread: marks the channel closed for both processes
    // and wakes up to 100 waiters on each semaphore. Closing twice does nothing.
    void close() noexcept;
    // Closed by either side, or broken.
    bool is_closed() const noexcept;
    // The peer shrank the segment or a semaphore under this process, or
    // wrote over a semaphore so that a wait on it failed: the channel is
    // dead, whatever its pages say now.
    bool broken() const noexcept;
    // Sender: posts the receiver has not taken yet (a snapshot).
    bool has_untaken_posts() const noexcept;

    const std::string& name() const noexcept { return m_segment.name; }

private:
    // Takes a queued packet, else the notification words (or only looks at
    // them); `nothing` when neither is there.
    channel_item look_for_item(bool take_notifications);
    // Block number of a pointer into the block area, or -1.
    std::int64_t block_number(const std::byte* block) const noexcept;
    bool has_queued_packet() noexcept;
    // The free semaphore grants nothing now: the sender may be waiting.
    bool sender_may_wait() noexcept;
    // Posts the free semaphore for every block released but not yet posted.
    void post_released_blocks() noexcept;
    // One wait of `spin` on `semaphore`; a failed wait marks the channel broken.
    gds_helper::semaphore_ops::wait_result take_post(adaptive_spin& spin, const gds_helper::semaphore_handle& semaphore,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     before_sleep* hook = nullptr) noexcept;

    // Release order on destruction is the reverse: segment, free, sent.
    gds_helper::semaphore_handle m_sent_semaphore;
    gds_helper::semaphore_handle m_free_semaphore;
    gds_helper::shm_segment m_segment;
    shm_channel_control* m_control;
    std::byte* m_blocks;
    std::uint64_t m_block_area_size = k_channel_block_area;
    std::uint32_t m_unposted_releases = 0;   // receiver side; serialised like every operation
    adaptive_spin m_sent_spin;                // the receiver's waits
    adaptive_spin m_free_spin;                // the sender's waits for a block
    std::atomic<bool> m_scribbled{false};     // a semaphore wait failed: the peer wrote over it
};

// The two channels of one accepted connection: "_recv" is the one the
// creating side receives in, "_send" the one it sends in.
std::shared_ptr<shared_memory_impl> make_recv_channel(std::string_view base_name,
                                                      std::optional<uid_t> client = std::nullopt);
std::shared_ptr<shared_memory_impl> make_send_channel(std::string_view base_name,
                                                      std::optional<uid_t> client = std::nullopt);

} // namespace ipc_rpc::impl

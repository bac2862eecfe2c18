#pragma once
// The calling half of one connection end: sends calls and close-handle
// requests through the connection's sending channel and keeps one
// transaction per call that expects an answer.
//
// It also decides which thread reads the receiving channel. While a call
// waits, its own thread reads the channel, so the peer's answer wakes it
// directly instead of waking a receive thread that then wakes it; the
// receive threads read only while no call waits, or when notifications
// wait for them, and after a call only once a short pause has passed
// without another. One thread reads at a time (the reading turn). A
// receive thread that took a call to run or notifications to deliver
// leaves the channel unread meanwhile; another receive thread takes it
// over only when that work runs long. So back-to-back calls wake no thread
// but the ones that wait for their packets: the idle receive threads look
// at the channel on a timer while calls flow and sleep without one once
// they stop. Without a channel_reader every waiting thread is woken by
// whoever reads.
// Thread-safe: any thread may call or close handles; receive_packet only
// from the thread that holds the reading turn.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "ipc_rpc/impl/channel_interface.h"
#include "ipc_rpc/impl/shared_memory_impl.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_types.h"

namespace ipc_rpc::impl {

// Reads the receiving channel for a waiting caller; the receive thread
// implements it.
class channel_reader {
public:
    virtual ~channel_reader() = default;
    // Takes at most one packet (never the notification words) and handles it
    // as the receive thread would. Blocks until a packet arrives,
    // wake_reader() is called or the channel closes; answers `packet`,
    // `nothing`, `notifications_pending` or `closed`.
    virtual channel_item_kind read_for_caller() = 0;
    // Ends the wait of the thread blocked in the channel, which then finds
    // nothing. Any thread.
    virtual void wake_reader() noexcept = 0;
};

class rpc_caller_instance {
public:
    // How often idle receive threads look at the channel while calls flow.
    // They leave it to callers for a whole look after the last call and take
    // it over from a receive thread whose work has lasted a whole look, so a
    // notification or a call from the peer that arrives meanwhile waits at
    // most about two looks.
    static constexpr std::chrono::microseconds k_look_period{500};

    explicit rpc_caller_instance(channel_interface& channel) noexcept;
    rpc_caller_instance(const rpc_caller_instance&) = delete;
    rpc_caller_instance& operator=(const rpc_caller_instance&) = delete;
    // The owner ends every waiting call (abort_all) before it destroys the caller.
    ~rpc_caller_instance();

    // Sends the call and, unless it is one-way, waits for the answer without
    // a time limit; abort_all ends the wait. The result block receives the
    // result (status 0) or the data of a failure answer; a one-way call
    // leaves it alone. Status 42 when the connection is or becomes closed, 40
    // for a parameter or result block above 100 MiB, 5 for a method name that
    // does not fit the packet, else the peer's answer.
    status call(object_handle object_id, std::string_view method, std::span<const std::byte> parameters,
                rpc_flags flags, std::vector<std::byte>& result);

    // Asks the peer to release one object of its object table: 0 when it did,
    // 6 when it did not know the id, 42 when the connection is closed. A
    // one-way request answers 0 once it is sent.
    status close_handle(object_handle object_id, rpc_flags flags);

    // Receive thread only: a ret_start, ret_step or ret_err packet (types 6,
    // 7, 8), trimmed to its packet_size. The packet is valid only during the
    // call. Unmatched, short and malformed packets are logged and dropped.
    void receive_packet(std::uint32_t type, std::uint64_t seq_id, std::span<const std::byte> packet);

    // Closes the caller for good: waiting calls return 42, and later calls
    // that expect an answer return 42 without sending anything.
    void abort_all();

    // Set before the first call; null keeps the waiting threads off the channel.
    void set_channel_reader(channel_reader* reader);

    // Receive threads. Blocks until the thread may read: no call waits for
    // its answer (or notifications wait for a receive thread) and nobody else
    // reads. False once the connection or its channel has closed.
    // `back_from_work`: the thread has done the work its last turn ended with.
    bool begin_receive_turn(bool back_from_work = false);
    // Ends the turn with what the read took. `works_next`: before its next
    // turn the thread runs a call or delivers notifications it took.
    void end_receive_turn(channel_item_kind taken, bool works_next = false);
    // True while another receive thread waits for the turn, so the one that
    // read a call can run it and leave the channel to that one.
    bool has_idle_receiver();
    // The receiving channel has closed: no answer can arrive any more, so
    // waiting calls end with 42 and receive threads stop waiting.
    void channel_closed();

private:
    struct transaction;
    using transaction_ptr = std::shared_ptr<transaction>;

    std::uint64_t next_seq_id() noexcept;
    // Null when the caller is closed.
    transaction_ptr add_transaction(std::uint64_t seq_id, std::vector<std::byte>& result);
    void fail_transaction(const transaction_ptr& t, status error);
    status wait_for_answer(const transaction_ptr& t);
    // Caller holds m_mutex. Records the outcome; the waiting thread is woken
    // by the one that completed it, after the lock is released.
    void finish_locked(transaction& t, status value) noexcept;
    // Caller holds m_mutex; what to wake after unlocking when the reading
    // turn has just become free.
    struct wake_list {
        transaction_ptr caller;
        bool receive_thread = false;
    };
    // after_call: a caller that got its answer ends its reading turn.
    wake_list pass_turn_locked(bool after_call = false) const;
    void wake(const wake_list& list) noexcept;
    // Caller holds m_mutex. What a receive thread in begin_receive_turn does
    // next; `seen` is the activity it saw when it last looked, `eager` that
    // it takes a free channel even from a receive thread at work.
    struct turn_step {
        enum { take, watch, sleep } what;
        std::chrono::steady_clock::time_point until{};   // watch: look again then
    };
    turn_step next_turn_step_locked(std::uint64_t& seen, bool eager) const;
    // Caller holds m_mutex. True when the reading receive thread must be
    // woken out of its wait (at most once per turn).
    bool needs_reader_wake_locked() noexcept;
    std::vector<transaction_ptr> close_channel_locked() noexcept;
    std::vector<transaction_ptr> finish_all_locked(status value) noexcept;

    status send_call_packets(std::uint64_t seq_id, object_handle object_id, std::string_view method,
                              std::span<const std::byte> parameters, rpc_flags flags);
    status send_close_packet(std::uint64_t seq_id, object_handle object_id, rpc_flags flags);

    void receive_ret_start(std::uint64_t seq_id, std::span<const std::byte> packet);
    void receive_ret_step(std::uint64_t seq_id, std::span<const std::byte> packet);
    void receive_ret_err(std::uint64_t seq_id, std::span<const std::byte> packet);

    // Caller holds m_mutex; an unknown id is logged with the packet's kind.
    std::vector<transaction_ptr>::iterator find_locked(std::uint64_t seq_id, const char* packet_kind) noexcept;

    channel_interface& m_channel;
    std::atomic<std::uint64_t> m_sequence{0};    // last id handed out
    channel_reader* m_reader = nullptr;          // set before the first call
    std::mutex m_mutex;                          // guards everything below and every transaction's state
    std::vector<transaction_ptr> m_transactions; // open calls, oldest first
    bool m_closed = false;
    bool m_channel_closed = false;
    bool m_turn_taken = false;                   // some thread reads the channel
    bool m_receive_thread_reading = false;       // ... and it is a receive thread
    bool m_reader_woken = false;                 // that thread was woken during its turn
    bool m_notifications_waiting = false;        // a caller saw bits only a receive thread takes
    std::size_t m_callers_waiting = 0;           // calls whose threads read while they wait
    std::size_t m_idle_receivers = 0;            // receive threads in begin_receive_turn
    bool m_caller_read_last = false;             // the last reading turn was a caller's
    std::size_t m_working_receivers = 0;         // receive threads running what their turn took
    std::size_t m_watching_receivers = 0;        // idle receive threads waiting on a timer
    std::uint64_t m_activity = 0;                // times a caller or working receive thread left the channel
    std::condition_variable m_receive_turn;      // receive threads wait here for the turn
};

} // namespace ipc_rpc::impl

#pragma once
// The calling half of one connection end: sends calls and close-handle
// requests through the connection's sending channel and keeps one
// transaction per call that expects an answer.
//
// It also decides which thread holds the receiving channel, that is, reads
// it. A receive thread reads it whenever no caller does, so a notification
// or a call from the peer wakes a thread that takes it at once. A call made
// alone leaves the channel to the receive thread that reads it: the answer
// wakes that thread, which hands it on. Calls that follow each other back
// to back, or at a rate faster than k_return_after, take the channel over
// instead (the reading receive thread is asked to step aside), and each
// caller reads its own answer, so a run of calls wakes no receive thread;
// the receive threads take the channel back once calls have paused for
// k_return_after, and until then a notification waits at most that long
// when no caller reads. A receive thread that read a call or notifications
// keeps the channel while it runs or delivers them and reads on afterwards,
// so a short call wakes no other thread; another receive thread takes the
// channel over only once that work has lasted k_takeover_after. The receive
// threads that do not hold the channel sleep on a kernel timer set only for
// those two deadlines, and without one otherwise. Without a channel_reader
// every waiting thread is woken by whoever reads.
// Thread-safe: any thread may call or close handles; receive_packet only
// from the thread that holds the channel.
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
#include "ipc_rpc/impl/wake_timer.h"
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

class rpc_caller_instance final : public before_sleep {
public:
    using clock = wake_timer::clock;

    // How long a receive thread's work may keep the channel unread before
    // another receive thread takes it over: a call from the peer that
    // arrives meanwhile waits at most this long.
    static constexpr std::chrono::microseconds k_takeover_after{500};
    // How long calls must have paused before a receive thread takes the
    // channel back from the callers that took it over; until then a
    // notification, or a call from the peer, waits for the next call of
    // this end to see it. Longer than a frame period at 50 Hz and more, so
    // the two calls per frame of such a stream form one run and read their
    // own answers (a receive thread woken for each answer made a 1080p60
    // stream's CPU a third higher); short enough that a notification raised
    // as a run ends waits a fraction of what a consumer notices.
    static constexpr std::chrono::milliseconds k_return_after{20};
    // A call that begins within k_return_after of the answer before it
    // belongs to a run; the call after k_calls_in_a_row such calls takes the
    // channel over from a reading receive thread. The two calls of one frame
    // alone leave the channel where it is.
    static constexpr std::uint32_t k_calls_in_a_row = 2;

    // What one receive thread knows of its own turns at the channel.
    struct receive_turn {
        std::uint64_t number = 0;   // of the turn it holds or held last
        bool working = false;       // it runs what that turn took, keeping the channel
    };

    explicit rpc_caller_instance(channel_interface& channel) noexcept;
    rpc_caller_instance(const rpc_caller_instance&) = delete;
    rpc_caller_instance& operator=(const rpc_caller_instance&) = delete;
    // The owner ends every waiting call (abort_all) before it destroys the caller.
    ~rpc_caller_instance() = default;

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

    // Receive threads. Blocks until the thread holds the channel: no call
    // waits for its answer (or notifications wait for a receive thread),
    // nobody else holds it, and a thread that works keeps it. False once the
    // connection or its channel has closed.
    bool begin_receive_turn(receive_turn& turn);
    // Ends the read with what it took. `works_next`: before its next turn
    // the thread runs a call or delivers notifications it took, and keeps
    // the channel meanwhile.
    void end_receive_turn(receive_turn& turn, channel_item_kind taken, bool works_next = false);
    // True while another receive thread waits for the channel, so the one
    // that read a call can run it and leave the channel to that one if the
    // call runs long.
    bool has_idle_receiver();
    // The receive thread that holds the channel is about to sleep in it: a
    // takeover deadline left from its last work is called off only now, so
    // work that follows work back to back does not set the timer each time.
    void about_to_sleep() noexcept override;
    // The receiving channel has closed: no answer can arrive any more, so
    // waiting calls end with 42 and receive threads stop waiting.
    void channel_closed();

private:
    struct transaction;
    using transaction_ptr = std::shared_ptr<transaction>;

    // Who holds the receiving channel.
    enum class holder {
        nobody,   // a waiting caller takes it, else a receive thread (next_idle_step_locked)
        caller,   // a caller reads it for its answer
        reader,   // a receive thread reads it
        worker,   // the receive thread that read last runs what it read, then reads on
    };

    // Who reads the channel and what the other threads wait for.
    struct channel_state {
        holder held_by = holder::nobody;
        std::uint64_t turns = 0;               // receive threads' turns so far: the worker's is the last
        bool reader_asked_to_yield = false;    // the reading receive thread was woken for a caller
        bool notifications_waiting = false;    // a caller saw bits only a receive thread takes
        bool closed = false;                   // the channel: no answer can come any more
        std::size_t callers_waiting = 0;       // calls whose threads read while they wait
        std::size_t idle_receivers = 0;        // receive threads waiting for the channel
        bool left_by_caller = false;           // a caller had it last: the receive threads wait for a pause
        clock::time_point since{};             // worker: its work began; left_by_caller: the caller left
        clock::time_point last_answer{};       // a call of this end last ended
        std::uint32_t calls_in_a_row = 0;      // calls in a run, each begun soon after the answer before
    };

    // What an idle receive thread does next.
    struct idle_step {
        enum { take, sleep, sleep_until } what;
        clock::time_point until{};
        clock::duration slack{};   // a wake-up up to this much later will do
    };

    std::uint64_t next_seq_id() noexcept;
    // Null when the caller is closed.
    transaction_ptr add_transaction(std::uint64_t seq_id, std::vector<std::byte>& result);
    void fail_transaction(const transaction_ptr& t, status error);
    status wait_for_answer(const transaction_ptr& t);
    // A caller reads the channel once for its call.
    void read_for_call(std::unique_lock<std::mutex>& lock, const transaction_ptr& t);
    // Caller holds m_mutex. Records the outcome; the waiting thread is woken
    // by the one that completed it, after the lock is released.
    void finish_locked(transaction& t, status value) noexcept;
    bool caller_may_read_locked() const noexcept;
    // Caller holds m_mutex; the channel has just become free. The waiting
    // caller to wake once the lock is released, if one is to read next;
    // otherwise the idle receive threads are told.
    transaction_ptr hand_over_locked();
    // Caller holds m_mutex. The step for every idle receive thread, and the
    // timer they sleep on set to match it.
    idle_step next_idle_step_locked(clock::time_point now) const;
    void aim_timer_locked(const idle_step& step, clock::time_point now);
    void tell_idle_receivers_locked();
    // Caller holds m_mutex. True when the reading receive thread must be
    // woken out of its wait (at most once per turn) for `t`, a call that
    // takes the channel over.
    bool needs_reader_wake_locked(const transaction& t) noexcept;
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
    bool m_closed = false;                       // abort_all: no new call
    channel_state m_state;
    wake_timer m_idle_timer;                     // idle receive threads sleep on it
};

} // namespace ipc_rpc::impl

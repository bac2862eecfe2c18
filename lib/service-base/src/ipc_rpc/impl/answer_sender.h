#pragma once
// Sends a connection end's answers (ret_start and ret_step, or ret_err) so
// that no thread that serves other connections ever waits for a free block
// of this one: an answer that finds no free block is queued, and the
// connection's own sender thread "ipc-answers" (started on first need) sends
// it as blocks come back. A peer that stops reading its answers thus stalls
// only its own connection, and only up to a bound: a peer whose waiting
// answers pass it is given up (see on_overflow). A peer that reads its
// answers, only slower than it calls, must never meet that bound: the
// connection's receive threads wait for room (wait_for_room) before they
// take its next call, counting the answers that calls already taken still
// owe. Thread-safe; stop() and on_overflow() belong to the owner.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc_rpc/impl/channel_interface.h"

namespace ipc_rpc::impl {

class answer_sender {
public:
    // Most answers, and most data bytes, that may wait behind the one being
    // sent. A single answer of any size is taken into an empty queue: the
    // method has made it already, and a large read must still go out.
    static constexpr std::size_t k_max_queued_answers = 1024;
    static constexpr std::size_t k_max_queued_bytes = 16 * 1024 * 1024;
    // Longest wait for a block while an answer waits to go out and the peer
    // has taken every packet posted to it. A block that another answer took
    // meanwhile was given back too: the wait starts again. A peer that gives
    // none back for this long cannot receive: it wrote over what its channel
    // counts blocks with. It is given up as one whose answers pass the bound.
    static constexpr std::chrono::milliseconds k_max_block_wait{500};
    // Waiting and owed answers, or waiting data bytes, at which no further
    // call of the peer is taken: half the bound, so that the calls already
    // taken, and a packet that refuses many open calls at once, still fit.
    static constexpr std::size_t k_pause_answers = k_max_queued_answers / 2;
    static constexpr std::size_t k_pause_bytes = k_max_queued_bytes / 2;
    // How long the peer may leave every block of its answers unread while
    // its calls wait for room, before it counts as not reading them at all.
    // Far longer than a thread that reads them is kept off a loaded CPU.
    static constexpr std::chrono::seconds k_unread_limit{5};

    // The channel must outlive the sender.
    explicit answer_sender(channel_interface& channel) noexcept : m_channel(channel) {}
    answer_sender(const answer_sender&) = delete;
    answer_sender& operator=(const answer_sender&) = delete;
    ~answer_sender();

    // A result (error 0) or a failure with its data; sent in order of its
    // pieces, dropped once the channel has closed.
    void send(std::uint64_t seq_id, std::int32_t error, std::vector<std::byte> data);

    // Called once, on the thread that found the queue full or waited
    // k_max_block_wait for a block in vain, after the queue was dropped and
    // a warning naming the connection logged; from then on every answer is
    // dropped. The owner disconnects the peer. Set before the first answer
    // is sent.
    void on_overflow(std::function<void()> handler);

    // A call was taken whose answer, if any, comes later from another
    // thread: it counts as waiting until settle(), which follows its send.
    void owe();
    void settle() noexcept;

    // Before a receive thread takes the peer's next packet: returns once
    // the waiting and owed answers are below the pause marks, or the
    // sender stops or has given up. A peer that lets k_unread_limit pass
    // with answers waiting and no block of them taken is given up here, as
    // on_overflow describes.
    void wait_for_room();
    // The channels have closed: wait_for_room returns from now on, even
    // while calls of the peer still run.
    void end_room_waits() noexcept;

    // Drops what is still queued and joins the sender thread. A thread that
    // waits for a free block is ended by closing the channel first.
    void stop();

private:
    struct answer {
        std::uint64_t seq_id = 0;
        std::int32_t error = 0;
        std::vector<std::byte> data;
        std::size_t sent = 0;     // data bytes already posted
        bool started = false;     // its first packet is out
    };

    // True once the answer is out or can never go out; false when no block
    // was free without waiting, or within k_max_block_wait.
    bool send_pieces(answer& a, bool wait);
    // False when the bound would be passed: nothing is queued then.
    bool queue(answer&& a);
    // Under the mutex: drops the queue for good; the handler to call unlocked.
    // `stalled`: no block came back in time, rather than the queue being full.
    std::function<void()> overflow(bool stalled = false);
    // Sender thread: no block came back in time.
    void give_up_stalled();
    // Stopped, or the peer given up: a wait for a block ends.
    bool given_up();
    // Under the mutex: no pause needed.
    bool has_room() const noexcept;
    void thread_main();

    channel_interface& m_channel;
    std::mutex m_mutex;                 // guards the members below
    std::condition_variable m_queued;
    std::condition_variable m_room;     // an answer left the queue, or one owed was settled
    std::deque<answer> m_answers;
    std::size_t m_queued_bytes = 0;     // data bytes in m_answers
    std::size_t m_owed = 0;             // calls taken whose answer is not yet sent or queued
    std::atomic<std::uint64_t> m_posted{0};   // blocks posted so far, by any thread: the peer gives blocks back
    std::function<void()> m_on_overflow;
    bool m_stopping = false;
    bool m_overflowed = false;
    bool m_room_waits_ended = false;
    std::jthread m_thread;              // last: joined before the rest goes
};

} // namespace ipc_rpc::impl

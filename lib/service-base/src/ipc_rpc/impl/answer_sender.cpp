/*
 * Sends answers straight from the calling thread while blocks are free, and hands the rest to a
 * sender thread that may wait for blocks. send() tries first and queues what is left;
 * thread_main() takes answers from the queue and finishes them through the same send_pieces(). The
 * mutex guards the queue and the state flags, but is released while packets are built and posted.
 * Giving the peer up happens under the mutex in overflow(), which returns the owner's handler so
 * that each caller can run it after unlocking.
 */
#include "ipc_rpc/impl/answer_sender.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/throttled_lines.h"
#include "gds_helper/thread_name.h"
#include "ipc_rpc/impl/rpc_packet.h"

namespace ipc_rpc::impl {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

} // namespace

answer_sender::~answer_sender()
{
    stop();
}

void answer_sender::on_overflow(std::function<void()> handler)
{
    std::lock_guard lock(m_mutex);
    m_on_overflow = std::move(handler);
}

void answer_sender::send(std::uint64_t seq_id, std::int32_t error, std::vector<std::byte> data)
{
    answer a{seq_id, error, std::move(data), 0, false};
    std::function<void()> handler;
    {
        std::unique_lock lock(m_mutex);
        if (m_stopping || m_overflowed)
            return;
        // Answers already waiting for blocks would only be overtaken.
        if (m_answers.empty()) {
            lock.unlock();
            // This may post some pieces before it runs out of blocks. The answer keeps its
            // progress in `started` and `sent`, so the sender thread goes on from there instead of
            // starting over.
            if (send_pieces(a, false))
                return;
            lock.lock();
            // Asked again because the mutex was free during the attempt: stop() may have joined
            // the sender thread by now, and queueing would start a new one.
            if (m_stopping || m_overflowed)
                return;
        }
        if (queue(std::move(a)))
            return;
        handler = overflow();
    }
    if (handler)
        handler();
}

bool answer_sender::queue(answer&& a)
{
    // The byte test subtracts instead of adding, so a huge size cannot overflow it, and the min
    // keeps the difference from wrapping. With a lone answer of 20 MiB queued, the min gives 16
    // MiB and the rest is 0: any further answer with data is refused, while one without data still
    // fits.
    const bool full = m_answers.size() >= k_max_queued_answers ||
                      a.data.size() > k_max_queued_bytes - std::min(m_queued_bytes, k_max_queued_bytes);
    if (!m_answers.empty() && full)
        return false;
    m_queued_bytes += a.data.size();
    m_answers.push_back(std::move(a));
    if (!m_thread.joinable())
        m_thread = std::jthread([this] { thread_main(); });
    m_queued.notify_one();
    return true;
}

void answer_sender::owe()
{
    std::lock_guard lock(m_mutex);
    ++m_owed;
}

void answer_sender::settle() noexcept
{
    {
        std::lock_guard lock(m_mutex);
        // The count is unsigned: going below zero would wrap to a huge value and has_room() would
        // report no room from then on.
        if (m_owed > 0)
            --m_owed;
    }
    m_room.notify_all();
}

void answer_sender::end_room_waits() noexcept
{
    {
        std::lock_guard lock(m_mutex);
        m_room_waits_ended = true;
    }
    m_room.notify_all();
}

bool answer_sender::has_room() const noexcept
{
    // In these states waiting has no purpose, so they count as room and release the receive
    // threads.
    if (m_stopping || m_overflowed || m_room_waits_ended)
        return true;
    // Owed answers count like queued ones: 300 queued and 212 owed make 512, the pause mark, so
    // the next call has to wait.
    return m_answers.size() + m_owed < k_pause_answers && m_queued_bytes < k_pause_bytes;
}

void answer_sender::wait_for_room()
{
    std::function<void()> handler;
    {
        std::unique_lock lock(m_mutex);
        if (has_room())
            return;
        auto posted = m_posted.load();
        auto deadline = std::chrono::steady_clock::now() + k_unread_limit;
        while (!has_room()) {
            // A wake-up only leads to another look at has_room(), with the deadline unchanged. The
            // peer is judged when the deadline passes, by comparing the posted count with the one
            // noted when this period began.
            if (m_room.wait_until(lock, deadline) == std::cv_status::no_timeout)
                continue;
            // Answers only owed, or blocks taken meanwhile: the peer reads.
            if (m_answers.empty() || m_posted.load() != posted) {
                posted = m_posted.load();
                deadline = std::chrono::steady_clock::now() + k_unread_limit;
                continue;
            }
            handler = overflow();
            break;
        }
    }
    if (handler)
        handler();
}

// The caller holds the mutex. The warning comes first because it reports the queue's size, which
// is cleared below. Setting m_overflowed makes has_room() true, so the notification lets every
// waiting receive thread go. The handler is returned rather than called, since one that entered
// this class again would lock the mutex a second time; the exchange leaves nothing for a later
// call to return.
std::function<void()> answer_sender::overflow(bool stalled)
{
    // Once a connection; a client that connects anew each time repeats it.
    BRUMO_LOG_THROTTLED(m_channel.log_subject(), "connections dropped for unread answers", spdlog::level::warn, k_log,
                        "Connection '{}' does not read its answers ({}); it is disconnected.",
                        gds_helper::log::escaped(m_channel.name()),
                        stalled ? fmt::format("no block given back for {} ms", k_max_block_wait.count())
                                : fmt::format("{} answers, {} bytes waiting", m_answers.size(), m_queued_bytes));
    m_overflowed = true;
    std::deque<answer>().swap(m_answers);   // gives the memory back now
    m_queued_bytes = 0;
    m_room.notify_all();
    return std::exchange(m_on_overflow, nullptr);
}

void answer_sender::give_up_stalled()
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_overflowed)
            return;
        // The handler runs on the sender thread itself, so it must not call stop(), which would
        // join the thread it runs on.
        handler = overflow(true);
    }
    if (handler)
        handler();
}

bool answer_sender::given_up()
{
    std::lock_guard lock(m_mutex);
    return m_stopping || m_overflowed;
}

void answer_sender::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_answers.clear();
        m_queued_bytes = 0;
    }
    m_queued.notify_all();
    m_room.notify_all();
    // Joined without the mutex, which the sender thread needs to see m_stopping and leave. On a
    // repeated call the thread is no longer joinable and nothing happens.
    if (m_thread.joinable())
        m_thread.join();
}

bool answer_sender::send_pieces(answer& a, bool wait)
{
    for (;;) {
        bool busy = false;
        // Read before asking for a block, so that a post by another thread during the wait shows
        // up as a changed count.
        const auto posted = m_posted.load();
        const auto block = wait ? m_channel.acquire_free_block_until(
                                      std::chrono::steady_clock::now() + k_max_block_wait, busy)
                                : m_channel.try_acquire_free_block(busy);
        if (block.empty()) {
            // A peer with packets still to take reads slowly (or is held in a
            // debugger): the bounds on unread answers deal with it. So does
            // one whose blocks came back meanwhile, though answers sent
            // without waiting took them all first: counted here, where the
            // peer cannot write, each let one of its answers go out. Only one
            // that has taken everything and gave nothing back for a whole
            // wait lost its blocks.
            if (wait && busy && (m_channel.peer_has_untaken() || m_posted.load() != posted) && !given_up())
                continue;
            return !busy;   // closed: the answer is lost with the connection
        }
        std::size_t size = 0;
        if (a.error != 0) {
            if (a.data.size() > block.size() - k_packet_fixed_size)
                BRUMO_LOG_THROTTLED(m_channel.log_subject(), "failures with data too large to send",
                                    spdlog::level::info, k_log,
                                    "{}. Error returned with too large param_out_block: seq_id={}, len={}",
                                    "send_ret_err_packet", a.seq_id, a.data.size());
            size = build_ret_err(block, a.seq_id, a.error, a.data);
            // A failure goes out as a single packet, so there is no progress to record. A post
            // that fails ends the answer as well, as the channel is closed.
            if (size >= k_packet_fixed_size && m_channel.post_block(block.data(), size))
                m_posted.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // The first packet is a ret_start, each later one a ret_step that continues at offset
        // `sent`.
        size = a.started ? build_ret_step(block, a.seq_id, a.data, a.sent) : build_ret_start(block, a.seq_id, a.data);
        // A block without room for data would never finish the answer.
        if (size < k_packet_fixed_size || (a.started && size == k_packet_fixed_size))
            return true;
        if (!m_channel.post_block(block.data(), size))
            return true;
        // Relaxed is enough: the count is only compared with an earlier value and publishes no
        // other data.
        m_posted.fetch_add(1, std::memory_order_relaxed);
        a.started = true;
        // Only the data part counts: a full block of 4096 bytes advances `sent` by 4096 less the
        // fixed part. An answer without data is done after its ret_start, as 0 >= 0 holds below.
        a.sent += size - k_packet_fixed_size;
        if (a.sent >= a.data.size())
            return true;
    }
}

void answer_sender::thread_main()
{
    gds_helper::unblock_sigbus();
    gds_helper::set_thread_name("ipc-answers");
    for (;;) {
        answer a;
        {
            std::unique_lock lock(m_mutex);
            m_queued.wait(lock, [this] { return m_stopping || !m_answers.empty(); });
            if (m_stopping)
                return;
            // Taken off the queue before it is sent, so the answer in progress counts towards
            // neither the bounds nor the pause marks. While it waits for blocks, send() may find
            // the queue empty and post other answers directly.
            a = std::move(m_answers.front());
            m_answers.pop_front();
            m_queued_bytes -= a.data.size();
        }
        m_room.notify_all();
        // An exception leaving the thread function would terminate the process. Here it costs one
        // answer, and the loop goes on with the next.
        try {
            if (!send_pieces(a, true))
                give_up_stalled();
        } catch (const std::exception& e) {
            BRUMO_LOG_THROTTLED(m_channel.log_subject(), "answers that failed to be sent", spdlog::level::err, k_log,
                                "Sending the answer of call with seq_id={} failed: {}", a.seq_id, e.what());
        }
    }
}

} // namespace ipc_rpc::impl

/*
 * Takes items off the receiving channel and routes them: call packets to the callee, return
 * packets to the caller, notification bits to the callback. A receive thread loops through waiting
 * for answer room, taking the turn, reading one item and ending the turn, and only then runs a
 * kept call or the callbacks. A waiting caller can read the same channel through read_for_caller,
 * which shares the packet path. A thread-local pointer to a variable in the loop lets a call
 * posted during packet handling come back to the thread that read it.
 */
#include "ipc_rpc/impl/recv_queue_thread.h"

#include <exception>
#include <utility>

#include "gds_helper/log.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/throttled_lines.h"
#include "gds_helper/thread_name.h"
#include "ipc_rpc/impl/rpc_packet.h"

namespace ipc_rpc::impl {
namespace {

constexpr int k_log = gds_helper::log::k_category_ipc;

} // namespace

// The inline slot of the receive thread running on this thread, if any.
thread_local std::function<void()>* t_inline_slot = nullptr;

bool inline_call_executor::post(std::function<void()> task)
{
    // Only while a follower waits: the channel must never be left unread.
    if (t_inline_slot != nullptr && !*t_inline_slot && m_caller.has_idle_receiver()) {
        *t_inline_slot = std::move(task);
        return true;
    }
    // Taken by threads without a slot, such as a caller reading for itself, by a second call while
    // the slot is full, and when no follower is idle.
    return m_pool.post(std::move(task));
}

void inline_call_executor::set_slot(std::function<void()>* slot) noexcept
{
    // The pointer belongs to the calling thread, not to this executor, so receive threads set
    // their slots without a lock.
    t_inline_slot = slot;
}

// A count of 0 becomes 1. With a single thread the inline executor is ignored, because no follower
// could take the channel over while a call runs.
recv_queue_thread::recv_queue_thread(shm_channel_handle& channel, rpc_caller_instance& caller,
                                     rpc_callee_instance& callee, inline_call_executor* inline_calls,
                                     std::size_t thread_count) noexcept
    : m_channel(channel), m_caller(caller), m_callee(callee), m_inline_calls(thread_count > 1 ? inline_calls : nullptr),
      m_thread_count(thread_count == 0 ? 1 : thread_count)
{
}

recv_queue_thread::~recv_queue_thread()
{
    if (!running())
        return;
    // The threads leave only when the channel closes; waiting for that
    // without closing it would never end.
    m_channel.close();
    join();
}

void recv_queue_thread::start(std::string thread_name, const notification_callback& callback)
{
    if (running())
        return;
    // Name and callback are stored before any thread exists, so the threads can read them without
    // a lock.
    m_name = std::move(thread_name);
    m_callback = callback;
    m_caller.set_channel_reader(this);
    for (std::size_t i = 0; i < m_thread_count; ++i)
        m_threads.emplace_back([this] { thread_main(); });
}

void recv_queue_thread::join()
{
    // Threads waiting for their turn do not see the channel close by themselves.
    if (running())
        m_caller.channel_closed();
    // Destroying the jthreads joins them. Their stop request has no effect here, since thread_main
    // takes no stop token; only after this can the callback be dropped without a race.
    m_threads.clear();
    m_callback = nullptr;
}

void recv_queue_thread::thread_main() noexcept
{
    // A new thread inherits its creator's signal mask, so SIGBUS may be blocked until this call.
    gds_helper::unblock_sigbus();
    gds_helper::set_thread_name(m_name);
    try {
        rpc_caller_instance::receive_turn turn;
        for (;;) {
            // Outside the turn, so a call of this end that waits for its
            // own answer can still read the channel meanwhile.
            m_callee.wait_for_answer_room();
            if (!m_caller.begin_receive_turn(turn))
                return;
            // New on each pass, so the slot starts empty and can keep at most one call per read.
            std::function<void()> inline_call;
            if (m_inline_calls != nullptr)
                m_inline_calls->set_slot(&inline_call);
            const channel_item item = m_channel.wait_item_once(true, &m_caller);
            if (item.kind == channel_item_kind::packet)
                handle_packet(item);
            // The slot must not outlive inline_call, which ends with this pass, nor catch a call
            // posted during the notification callbacks below.
            if (m_inline_calls != nullptr)
                m_inline_calls->set_slot(nullptr);
            // Tells the caller instance that this thread has a call or callbacks to run before it
            // can read again.
            const bool works_next = inline_call || item.kind == channel_item_kind::notifications;
            m_caller.end_receive_turn(turn, item.kind, works_next);
            if (item.kind == channel_item_kind::closed) {
                tell_broken();
                return;
            }
            if (item.kind == channel_item_kind::notifications)
                deliver_notifications(item.notification_words);
            // A follower takes the channel over if this runs long.
            if (inline_call)
                inline_call();
        }
    } catch (const std::exception& e) {
        // Only a broken channel lock gets here; the connection is unusable.
        BRUMO_LOG(spdlog::level::err, k_log, "{}: receive thread ends: {}", m_name, e.what());
        // This thread no longer reads, so threads waiting for their turn are released instead of
        // waiting on it.
        m_caller.channel_closed();
    }
}

// The exchange comes last, so the flag is set only when there is a handler and the channel is
// really broken; an ordinary close leaves it alone. If two threads see the channel end, the first
// gets false and calls the handler, the second gets true and returns. A handler that throws is not
// called again.
void recv_queue_thread::tell_broken() noexcept
{
    if (!m_on_broken || !m_channel.broken() || m_broken_told.exchange(true))
        return;
    try {
        m_on_broken();
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, k_log, "{}: dropping a broken channel failed: {}", m_name, e.what());
    }
}

// Runs on the waiting caller's thread. Only packets are handled here; other kinds are just
// reported back, since callbacks belong to the receive threads.
channel_item_kind recv_queue_thread::read_for_caller()
{
    const channel_item item = m_channel.wait_item_once(false);
    if (item.kind == channel_item_kind::packet)
        handle_packet(item);
    return item.kind;
}

void recv_queue_thread::wake_reader() noexcept
{
    m_channel.wake_receiver();
}

void recv_queue_thread::handle_packet(const channel_item& item)
{
    try {
        // The span points into the channel's block, so it must not be used after release_block
        // below. Catching here lets a bad packet cost a log line instead of the receive thread.
        receive_span({item.block, item.size});
    } catch (const std::exception& e) {
        BRUMO_LOG_THROTTLED(m_callee.log_subject(), "packets that failed to be handled", spdlog::level::err, k_log,
                            "{}: failed to handle a packet: {}", m_name, e.what());
    }
    // Always given back, or the peer runs out of blocks.
    m_channel.release_block(item.block, item.size);
}

void recv_queue_thread::receive_span(std::span<const std::byte> block)
{
    const auto header = read_header(block);
    if (!header) {
        BRUMO_LOG_THROTTLED(m_callee.log_subject(), "packets too small", spdlog::level::err, k_log,
                            "{} failed with: Packet too small ({} bytes)", "receive_span", block.size());
        return;
    }
    BRUMO_LOG(spdlog::level::trace, k_log, "{}, Packet recv type={:10}, id={:4}, len={:5}", m_name,
              packet_type_name(header->type()), header->seq_id, header->packet_size);
    // The size in the header is the sender's claim and is checked against the real block. In a
    // block of 256 bytes, a packet_size of 300 is dropped, while 200 passes on the first 200 bytes
    // and ignores the rest.
    if (block.size() < header->packet_size) {
        BRUMO_LOG_THROTTLED(m_callee.log_subject(), "packets larger than their block", spdlog::level::err, k_log,
                            "{} failed with: rpc_packet_header::packet_size too large ({} bytes)", "receive_span",
                            block.size());
        return;
    }
    receive_rpc_packet(header->type(), header->seq_id, block.first(header->packet_size));
}

void recv_queue_thread::receive_rpc_packet(std::uint32_t type, std::uint64_t seq_id,
                                            std::span<const std::byte> packet)
{
    // The type is an unchecked number from the packet; a value matching no case falls through to
    // the same error line as invalid, and the packet is dropped.
    switch (static_cast<rpc_packet_type>(type)) {
    case rpc_packet_type::call_close:
    case rpc_packet_type::call_start:
    case rpc_packet_type::call_step:
        m_callee.receive_rpc_packet(type, seq_id, packet);
        return;
    case rpc_packet_type::ret_start:
    case rpc_packet_type::ret_step:
    case rpc_packet_type::ret_err:
        m_caller.receive_packet(type, seq_id, packet);
        return;
    case rpc_packet_type::service_announce:
    case rpc_packet_type::client_announce:
        BRUMO_LOG_THROTTLED(m_callee.log_subject(), "announce packets in the call channel", spdlog::level::err,
                            k_log, "Announce packets should be sent via tcp channel. Id: {}, seq_id={}, pckt-size={}",
                            type, seq_id, packet.size());
        return;
    case rpc_packet_type::invalid:
        break;
    }
    BRUMO_LOG_THROTTLED(m_callee.log_subject(), "packets of an unknown type", spdlog::level::err, k_log,
                        "Unknown rpc_packet_type received. Id: {}, seq_id={}, pckt-size={}", type, seq_id,
                        packet.size());
}

void recv_queue_thread::deliver_notifications(const std::array<std::uint64_t, k_notification_words>& words)
{
    // Held for the whole set of words, so callbacks from two receive threads never overlap; a slow
    // callback delays the other thread's delivery.
    std::lock_guard lock(m_delivery_mutex);
    if (!m_callback)
        return;
    for (std::size_t w = 0; w < words.size(); ++w) {
        // Ids run from the lowest bit of the first word upwards: bit 3 of word 1 is id 1 * 64 + 3
        // = 67.
        for (unsigned b = 0; b < 64; ++b) {
            if ((words[w] & (std::uint64_t{1} << b)) == 0)
                continue;
            // Caught per id, so one failing callback does not lose the remaining bits. The
            // catch-all matters too: thread_main is noexcept and handles only std::exception, so
            // anything else would terminate the process.
            try {
                m_callback(w * 64 + b);
            } catch (const std::exception& e) {
                BRUMO_LOG_THROTTLED(m_callee.log_subject(), "failed notification callbacks", spdlog::level::err,
                                    k_log, "{}: notification callback for id {} failed: {}", m_name, w * 64 + b,
                                    e.what());
            } catch (...) {
                BRUMO_LOG_THROTTLED(m_callee.log_subject(), "failed notification callbacks", spdlog::level::err,
                                    k_log, "{}: notification callback for id {} failed", m_name, w * 64 + b);
            }
        }
    }
}

} // namespace ipc_rpc::impl

#include "ipc_rpc/impl/rpc_caller.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <limits>
#include <new>

#include "gds_helper/log.h"
#include "ipc_rpc/impl/rpc_packet.h"

namespace ipc_rpc::impl {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

constexpr status k_closed{rpc_error::connection_closed};
constexpr status k_bad_packet{rpc_error::bad_packet};
constexpr status k_exhausted{rpc_error::resource_exhausted};

// The result block becomes exactly `data`; false when it cannot grow.
bool assign(std::vector<std::byte>& result, std::span<const std::byte> data) noexcept
{
    try {
        result.assign(data.begin(), data.end());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// An empty result block with room for `size` bytes, reserved and not
// filled, so memory is touched only by bytes that arrive; false when the
// room cannot be had.
bool make_room(std::vector<std::byte>& result, std::uint64_t size) noexcept
{
    try {
        result.clear();
        result.reserve(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

// Everything but the id and the result reference is guarded by the caller's
// mutex; the result block is written only by the thread that holds the
// reading turn, and read by its owner once done.
struct rpc_caller_instance::transaction {
    transaction(std::uint64_t id, std::vector<std::byte>& out) noexcept : seq_id(id), result(out) {}

    const std::uint64_t seq_id;
    std::vector<std::byte>& result;   // the waiting caller's block; written only while not done
    std::condition_variable finished; // done, or the reading turn is free for this caller
    bool in_pieces = false;           // a ret_start announced more than it carried
    std::uint64_t total = 0;          // announced size while in pieces; the result holds what arrived
    bool done = false;
    bool counted = false;             // in m_callers_waiting
    status error{};
};

rpc_caller_instance::rpc_caller_instance(channel_interface& channel) noexcept : m_channel(channel) {}

rpc_caller_instance::~rpc_caller_instance() = default;

std::uint64_t rpc_caller_instance::next_seq_id() noexcept
{
    // Id 0 is never used: after the largest value the counter continues with 1.
    auto previous = m_sequence.fetch_add(1, std::memory_order_relaxed);
    if (previous == std::numeric_limits<std::uint64_t>::max())
        previous = m_sequence.fetch_add(1, std::memory_order_relaxed);
    return previous + 1;
}

status rpc_caller_instance::call(object_handle object_id, std::string_view method,
                                 std::span<const std::byte> parameters, rpc_flags flags,
                                 std::vector<std::byte>& result)
{
    // Checked before a block is taken: a block once acquired can only be
    // handed back to the peer by posting it.
    if (!method_name_fits(method))
        return status{rpc_error::function_not_found};   // no method of the peer can carry this name
    if (parameters.size() > k_max_parameter_size)
        return status{rpc_error::block_too_large};      // the peer refuses it anyway

    const std::uint64_t seq_id = next_seq_id();
    if (is_one_way(flags))
        return send_call_packets(seq_id, object_id, method, parameters, flags);

    // Registered before the first packet leaves, so an early answer finds it.
    const auto t = add_transaction(seq_id, result);
    if (!t)
        return k_closed;
    if (const status sent = send_call_packets(seq_id, object_id, method, parameters, flags); !sent.ok())
        fail_transaction(t, sent);
    return wait_for_answer(t);
}

status rpc_caller_instance::close_handle(object_handle object_id, rpc_flags flags)
{
    const std::uint64_t seq_id = next_seq_id();
    if (is_one_way(flags))
        return send_close_packet(seq_id, object_id, flags);

    std::vector<std::byte> answer;
    const auto t = add_transaction(seq_id, answer);
    if (!t)
        return k_closed;
    if (const status sent = send_close_packet(seq_id, object_id, flags); !sent.ok())
        fail_transaction(t, sent);
    return wait_for_answer(t);
}

void rpc_caller_instance::abort_all()
{
    std::vector<transaction_ptr> ended;
    bool wake_reader = false;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        ended = finish_all_locked(k_closed);
        // A caller reading the channel for its call would not see it end.
        wake_reader = m_turn_taken && m_reader != nullptr;
    }
    if (wake_reader)
        m_reader->wake_reader();
    for (const auto& t : ended)
        t->finished.notify_one();
    m_receive_turn.notify_all();
}

void rpc_caller_instance::channel_closed()
{
    std::vector<transaction_ptr> ended;
    {
        std::lock_guard lock(m_mutex);
        ended = close_channel_locked();
    }
    for (const auto& t : ended)
        t->finished.notify_one();
    m_receive_turn.notify_all();
}

std::vector<rpc_caller_instance::transaction_ptr> rpc_caller_instance::close_channel_locked() noexcept
{
    m_channel_closed = true;
    return finish_all_locked(k_closed);
}

std::vector<rpc_caller_instance::transaction_ptr> rpc_caller_instance::finish_all_locked(status value) noexcept
{
    for (const auto& t : m_transactions) {
        if (!t->done)
            finish_locked(*t, value);
    }
    return std::exchange(m_transactions, {});
}

void rpc_caller_instance::finish_locked(transaction& t, status value) noexcept
{
    t.error = value;
    t.done = true;
    if (t.counted) {
        t.counted = false;
        --m_callers_waiting;
    }
}

rpc_caller_instance::transaction_ptr rpc_caller_instance::add_transaction(std::uint64_t seq_id,
                                                                          std::vector<std::byte>& result)
{
    auto t = std::make_shared<transaction>(seq_id, result);
    bool wake_reader = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_channel_closed)
            return nullptr;
        m_transactions.push_back(t);
        if (m_reader != nullptr) {
            t->counted = true;
            ++m_callers_waiting;
            // Asked before the call leaves: the receive thread steps aside
            // while the call travels, not after the answer has come.
            wake_reader = needs_reader_wake_locked();
        }
    }
    if (wake_reader)
        m_reader->wake_reader();
    return t;
}

bool rpc_caller_instance::needs_reader_wake_locked() noexcept
{
    if (m_reader == nullptr || !m_receive_thread_reading || m_reader_woken)
        return false;
    m_reader_woken = true;
    return true;
}

void rpc_caller_instance::fail_transaction(const transaction_ptr& t, status error)
{
    wake_list next;
    {
        std::lock_guard lock(m_mutex);
        if (const auto it = std::find(m_transactions.begin(), m_transactions.end(), t); it != m_transactions.end())
            m_transactions.erase(it);
        if (!t->done)
            finish_locked(*t, error);
        if (!m_turn_taken)
            next = pass_turn_locked();
    }
    wake(next);
}

rpc_caller_instance::wake_list rpc_caller_instance::pass_turn_locked(bool after_call) const
{
    // Callers first: each reads for itself. The receive threads take over
    // when none waits, or when notification bits wait for them; after a
    // call, a receive thread looking on a timer takes over by itself.
    if (m_notifications_waiting || m_callers_waiting == 0) {
        if (after_call && !m_notifications_waiting && !m_channel_closed && m_watching_receivers > 0)
            return {nullptr, false};
        return {nullptr, m_idle_receivers > 0};
    }
    for (const auto& t : m_transactions) {
        if (t->counted)
            return {t, false};
    }
    return {nullptr, m_idle_receivers > 0};
}

void rpc_caller_instance::wake(const wake_list& list) noexcept
{
    if (list.caller)
        list.caller->finished.notify_one();
    if (list.receive_thread)
        m_receive_turn.notify_one();
}

status rpc_caller_instance::wait_for_answer(const transaction_ptr& t)
{
    // No time limit: an answer, a closed channel or abort_all ends every wait.
    std::unique_lock lock(m_mutex);
    while (!t->done) {
        if (t->counted && t->in_pieces) {
            // A long answer streams in: the receive thread takes it in
            // while this thread sleeps until the last piece.
            t->counted = false;
            --m_callers_waiting;
            m_caller_read_last = false;   // the receive thread must not pause now
            if (!m_turn_taken) {
                const wake_list next = pass_turn_locked();
                lock.unlock();
                wake(next);
                lock.lock();
            }
            continue;
        }
        if (t->counted && !m_turn_taken && !m_notifications_waiting && !m_channel_closed) {
            m_turn_taken = true;
            lock.unlock();
            const channel_item_kind taken = m_reader->read_for_caller();
            lock.lock();
            m_turn_taken = false;
            if (taken == channel_item_kind::notifications_pending)
                m_notifications_waiting = true;
            std::vector<transaction_ptr> ended;
            if (taken == channel_item_kind::closed)
                ended = close_channel_locked();
            m_caller_read_last = true;
            const bool reads_again = !t->done && !m_notifications_waiting && !m_channel_closed;
            if (!reads_again) {
                ++m_activity;
                const wake_list next = pass_turn_locked(t->done && !t->in_pieces);
                lock.unlock();
                for (const auto& e : ended)
                    e->finished.notify_one();
                wake(next);
                lock.lock();
            }
            continue;
        }
        if (t->counted && m_turn_taken && needs_reader_wake_locked()) {
            lock.unlock();
            m_reader->wake_reader();
            lock.lock();
            continue;
        }
        t->finished.wait(lock);
    }
    return t->error;
}

bool rpc_caller_instance::begin_receive_turn(bool back_from_work)
{
    std::unique_lock lock(m_mutex);
    if (back_from_work)
        --m_working_receivers;
    ++m_idle_receivers;
    std::uint64_t seen = m_activity - 1;   // the first look finds the channel just left
    // A thread back from its work is awake anyway: it reads at once if it can.
    bool eager = back_from_work;
    while (!m_channel_closed) {
        const turn_step step = next_turn_step_locked(seen, std::exchange(eager, false));
        if (step.what == turn_step::take)
            break;
        if (step.what == turn_step::sleep) {
            m_receive_turn.wait(lock);
            continue;
        }
        ++m_watching_receivers;
        m_receive_turn.wait_until(lock, step.until);
        --m_watching_receivers;
    }
    --m_idle_receivers;
    if (m_channel_closed)
        return false;
    m_caller_read_last = false;
    m_turn_taken = true;
    m_receive_thread_reading = true;
    m_reader_woken = false;
    return true;
}

rpc_caller_instance::turn_step rpc_caller_instance::next_turn_step_locked(std::uint64_t& seen, bool eager) const
{
    const bool active = std::exchange(seen, m_activity) != m_activity;
    if (m_turn_taken || (m_callers_waiting != 0 && !m_notifications_waiting)) {
        // Somebody reads. While calls flow, a timer brings this thread back
        // in time to take over, so those who leave the channel need not wake
        // it; once they stop, whoever leaves the channel next wakes it.
        if (active)
            return {turn_step::watch, std::chrono::steady_clock::now() + k_look_period};
        return {turn_step::sleep};
    }
    if (m_notifications_waiting)
        return {turn_step::take};
    // The channel is free. Taking it right after a call would only cost the
    // next call a nudge out of the wait and this thread two sleeps; taking
    // it from a receive thread that works leaves that one to wait for the
    // turn, and a call read meanwhile finds no thread free to run it. So it
    // is taken once a whole look has passed without the channel being left
    // unread again: after the last call, or when the work runs long.
    if (active && (m_caller_read_last || (m_working_receivers > 0 && !eager)))
        return {turn_step::watch, std::chrono::steady_clock::now() + k_look_period};
    return {turn_step::take};
}

void rpc_caller_instance::end_receive_turn(channel_item_kind taken, bool works_next)
{
    std::vector<transaction_ptr> ended;
    wake_list next;
    {
        std::lock_guard lock(m_mutex);
        m_turn_taken = false;
        m_receive_thread_reading = false;
        m_reader_woken = false;
        if (taken == channel_item_kind::notifications)
            m_notifications_waiting = false;
        if (taken == channel_item_kind::closed)
            ended = close_channel_locked();
        next = pass_turn_locked();
        if (works_next) {
            ++m_working_receivers;
            ++m_activity;
            // Another receive thread takes the channel over if the work runs
            // long; one that looks on a timer needs no wake-up for that.
            next.receive_thread = next.receive_thread && m_watching_receivers == 0;
        } else {
            // This thread asks for the next turn itself.
            next.receive_thread = false;
        }
    }
    for (const auto& e : ended)
        e->finished.notify_one();
    if (taken == channel_item_kind::closed)
        m_receive_turn.notify_all();
    else
        wake(next);
}

void rpc_caller_instance::set_channel_reader(channel_reader* reader)
{
    std::lock_guard lock(m_mutex);
    m_reader = reader;
}

bool rpc_caller_instance::has_idle_receiver()
{
    std::lock_guard lock(m_mutex);
    return m_idle_receivers > 0;
}

status rpc_caller_instance::send_call_packets(std::uint64_t seq_id, object_handle object_id,
                                               std::string_view method, std::span<const std::byte> parameters,
                                               rpc_flags flags)
{
    auto block = m_channel.acquire_free_block();
    if (block.empty())
        return k_closed;
    std::size_t size = build_call_start(block, flags, seq_id, object_id, method, parameters);
    if (size < k_call_start_size || !m_channel.post_block(block.data(), size))
        return k_closed;

    std::size_t sent = size - k_call_start_size;
    while (sent < parameters.size()) {
        block = m_channel.acquire_free_block();
        if (block.empty())
            return k_closed;
        size = build_call_step(block, seq_id, parameters, sent);
        // A block without room for data would never finish the call.
        if (size <= k_packet_fixed_size || !m_channel.post_block(block.data(), size))
            return k_closed;
        sent += size - k_packet_fixed_size;
    }
    return {};
}

status rpc_caller_instance::send_close_packet(std::uint64_t seq_id, object_handle object_id, rpc_flags flags)
{
    const auto block = m_channel.acquire_free_block();
    if (block.empty())
        return k_closed;
    const std::size_t size = build_call_close(block, flags, seq_id, object_id);
    if (size == 0 || !m_channel.post_block(block.data(), size))
        return k_closed;
    return {};
}

void rpc_caller_instance::receive_packet(std::uint32_t type, std::uint64_t seq_id,
                                         std::span<const std::byte> packet)
{
    if (packet.size() < k_packet_fixed_size) {
        BRUMO_LOG(spdlog::level::err, k_log, "Packet too small: {}", packet.size());
        return;
    }
    switch (type) {
    case static_cast<std::uint32_t>(rpc_packet_type::ret_start):
        receive_ret_start(seq_id, packet);
        return;
    case static_cast<std::uint32_t>(rpc_packet_type::ret_step):
        receive_ret_step(seq_id, packet);
        return;
    case static_cast<std::uint32_t>(rpc_packet_type::ret_err):
        receive_ret_err(seq_id, packet);
        return;
    default:
        break;
    }
    if (type > static_cast<std::uint32_t>(rpc_packet_type::ret_err))
        BRUMO_LOG(spdlog::level::warn, k_log, "Packet with unknown rpc_packet_type == {} received.", type);
    else
        BRUMO_LOG(spdlog::level::warn, k_log, "Packet with invalid rpc_packet_type == {} received.", type);
}

std::vector<rpc_caller_instance::transaction_ptr>::iterator rpc_caller_instance::find_locked(std::uint64_t seq_id,
                                                                                   const char* packet_kind) noexcept
{
    const auto it = std::find_if(m_transactions.begin(), m_transactions.end(),
                                 [seq_id](const transaction_ptr& t) { return t->seq_id == seq_id; });
    if (it == m_transactions.end())
        BRUMO_LOG(spdlog::level::warn, k_log, "Failed to find transaction for '{}' packet with seq-id={}", packet_kind,
                  seq_id);
    return it;
}

void rpc_caller_instance::receive_ret_start(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    transaction_ptr finished;
    {
        std::lock_guard lock(m_mutex);
        const auto it = find_locked(seq_id, "ret");
        if (it == m_transactions.end())
            return;
        transaction& t = **it;
        // A repeated ret_start would restart a transfer already under way.
        const auto parsed = parse_ret_start(packet);
        if (!parsed || t.in_pieces) {
            finish_locked(t, parsed ? k_bad_packet : status{parsed.error().value()});   // 40 above 100 MiB
        } else if (parsed->data.size() < parsed->total) {
            if (!make_room(t.result, parsed->total)) {
                finish_locked(t, k_exhausted);
            } else {
                t.result.assign(parsed->data.begin(), parsed->data.end());
                t.in_pieces = true;
                t.total = parsed->total;
                return;   // stays listed until the last piece
            }
        } else {
            finish_locked(t, assign(t.result, parsed->data) ? status{} : k_exhausted);
        }
        finished = std::move(*it);
        m_transactions.erase(it);
    }
    // Woken once the lock is free, so the waiting thread does not block on it at once.
    finished->finished.notify_one();
}

void rpc_caller_instance::receive_ret_step(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    transaction_ptr finished;
    {
        std::lock_guard lock(m_mutex);
        const auto it = find_locked(seq_id, "ret_step");
        if (it == m_transactions.end())
            return;
        transaction& t = **it;
        const auto parsed = parse_ret_step(packet);
        // Pieces leave the peer in order, each right behind the last: a
        // piece anywhere else overlaps, repeats or leaves a hole, and a
        // result assembled from such pieces is never reported as success.
        const std::uint64_t received = t.result.size();
        if (!parsed || !t.in_pieces || parsed->offset != received || parsed->data.size() > t.total - received) {
            finish_locked(t, k_bad_packet);
        } else {
            // Within the reserved room: appending never reallocates.
            t.result.insert(t.result.end(), parsed->data.begin(), parsed->data.end());
            if (t.result.size() < t.total)
                return;
            finish_locked(t, {});
        }
        finished = std::move(*it);
        m_transactions.erase(it);
    }
    finished->finished.notify_one();
}

void rpc_caller_instance::receive_ret_err(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    transaction_ptr finished;
    {
        std::lock_guard lock(m_mutex);
        const auto it = find_locked(seq_id, "ret_err");
        if (it == m_transactions.end())
            return;
        transaction& t = **it;
        const auto parsed = parse_ret_err(packet);
        if (!parsed)
            finish_locked(t, k_bad_packet);
        else if (!assign(t.result, parsed->data))
            finish_locked(t, k_exhausted);
        else   // an error answer that carries "success" must not pass for one
            finish_locked(t, parsed->error != 0 ? status{parsed->error} : k_bad_packet);
        finished = std::move(*it);
        m_transactions.erase(it);
    }
    finished->finished.notify_one();
}

} // namespace ipc_rpc::impl

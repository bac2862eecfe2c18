#include "ipc_rpc/impl/rpc_caller.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <limits>
#include <new>
#include <string_view>

#include "gds_helper/log.h"
#include "gds_helper/throttled_lines.h"
#include "ipc_rpc/impl/rpc_packet.h"

namespace ipc_rpc::impl {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

constexpr status k_closed{rpc_error::connection_closed};
constexpr status k_bad_packet{rpc_error::bad_packet};
constexpr status k_exhausted{rpc_error::resource_exhausted};

// Answers to no waiting call are counted by their kind, so the first of
// each kind is still shown in full.
constexpr gds_helper::log::throttled_site k_unmatched_ret{spdlog::level::warn, k_log, "'ret' answers to no call"};
constexpr gds_helper::log::throttled_site k_unmatched_step{spdlog::level::warn, k_log, "'ret_step' answers to no call"};
constexpr gds_helper::log::throttled_site k_unmatched_err{spdlog::level::warn, k_log, "'ret_err' answers to no call"};

const gds_helper::log::throttled_site& unmatched_site(std::string_view packet_kind) noexcept
{
    if (packet_kind == "ret_step")
        return k_unmatched_step;
    if (packet_kind == "ret_err")
        return k_unmatched_err;
    return k_unmatched_ret;
}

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
// channel, and read by its owner once done.
struct rpc_caller_instance::transaction {
    transaction(std::uint64_t id, std::vector<std::byte>& out) noexcept : seq_id(id), result(out) {}

    const std::uint64_t seq_id;
    std::vector<std::byte>& result;   // the waiting caller's block; written only while not done
    std::condition_variable finished; // done, or the channel is free for this caller
    bool in_pieces = false;           // a ret_start announced more than it carried
    std::uint64_t total = 0;          // announced size while in pieces; the result holds what arrived
    bool done = false;
    bool counted = false;             // in m_state.callers_waiting
    bool takes_over = false;          // part of a run of calls: a reading receive thread steps aside
    status error{};
};

rpc_caller_instance::rpc_caller_instance(channel_interface& channel) noexcept : m_channel(channel) {}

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
        wake_reader = (m_state.held_by == holder::caller || m_state.held_by == holder::reader) && m_reader != nullptr;
        tell_idle_receivers_locked();
    }
    if (wake_reader)
        m_reader->wake_reader();
    for (const auto& t : ended)
        t->finished.notify_one();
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
}

std::vector<rpc_caller_instance::transaction_ptr> rpc_caller_instance::close_channel_locked() noexcept
{
    m_state.closed = true;
    // Every idle receive thread wakes and ends; the timer stays expired.
    tell_idle_receivers_locked();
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
    m_state.last_answer = clock::now();
    if (t.counted) {
        t.counted = false;
        --m_state.callers_waiting;
    }
}

rpc_caller_instance::transaction_ptr rpc_caller_instance::add_transaction(std::uint64_t seq_id,
                                                                          std::vector<std::byte>& result)
{
    auto t = std::make_shared<transaction>(seq_id, result);
    bool wake_reader = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_state.closed)
            return nullptr;
        m_transactions.push_back(t);
        if (m_reader != nullptr) {
            t->counted = true;
            ++m_state.callers_waiting;
            const bool in_a_run = clock::now() - m_state.last_answer < k_return_after;
            m_state.calls_in_a_row = in_a_run ? m_state.calls_in_a_row + 1 : 0;
            t->takes_over = m_state.calls_in_a_row >= k_calls_in_a_row;
            // Asked before the call leaves: the receive thread steps aside
            // while the call travels, not after the answer has come.
            wake_reader = needs_reader_wake_locked(*t);
        }
    }
    if (wake_reader)
        m_reader->wake_reader();
    return t;
}

bool rpc_caller_instance::needs_reader_wake_locked(const transaction& t) noexcept
{
    // A call made alone lets the reading receive thread take its answer: the
    // channel stays watched, and the answer still wakes one thread here.
    if (!t.takes_over || m_reader == nullptr || m_state.held_by != holder::reader || m_state.reader_asked_to_yield)
        return false;
    m_state.reader_asked_to_yield = true;
    return true;
}

void rpc_caller_instance::fail_transaction(const transaction_ptr& t, status error)
{
    transaction_ptr next;
    {
        std::lock_guard lock(m_mutex);
        if (const auto it = std::find(m_transactions.begin(), m_transactions.end(), t); it != m_transactions.end())
            m_transactions.erase(it);
        if (!t->done)
            finish_locked(*t, error);
        if (m_state.held_by == holder::nobody)
            next = hand_over_locked();
    }
    if (next)
        next->finished.notify_one();
}

bool rpc_caller_instance::caller_may_read_locked() const noexcept
{
    // A receive thread at work leaves the channel unread: a caller takes it.
    return (m_state.held_by == holder::nobody || m_state.held_by == holder::worker) &&
           !m_state.notifications_waiting && !m_state.closed;
}

rpc_caller_instance::transaction_ptr rpc_caller_instance::hand_over_locked()
{
    // Callers first: each reads for itself. The receive threads take over
    // when none waits, or when notification bits wait for them.
    if (!m_state.notifications_waiting) {
        for (const auto& t : m_transactions) {
            if (t->counted)
                return t;
        }
    }
    tell_idle_receivers_locked();
    return nullptr;
}

rpc_caller_instance::idle_step rpc_caller_instance::next_idle_step_locked(clock::time_point now) const
{
    const channel_state& s = m_state;
    if (s.closed || s.notifications_waiting) {
        // Only a receive thread takes notifications; a closed channel ends them all.
        if (s.closed || s.held_by == holder::nobody || s.held_by == holder::worker)
            return {idle_step::take};
        return {idle_step::sleep};
    }
    switch (s.held_by) {
    case holder::caller:
    case holder::reader:
        return {idle_step::sleep};
    case holder::worker:
        if (s.callers_waiting > 0)
            return {idle_step::sleep};   // a caller reads meanwhile
        if (now >= s.since + k_takeover_after)
            return {idle_step::take};
        return {idle_step::sleep_until, s.since + k_takeover_after, k_takeover_after / 2};
    case holder::nobody:
        break;
    }
    if (s.callers_waiting > 0)
        return {idle_step::sleep};
    if (!s.left_by_caller || now >= s.since + k_return_after)
        return {idle_step::take};
    // While calls follow each other the deadline moves on with every call;
    // a timer a little late saves setting it again each time.
    return {idle_step::sleep_until, s.since + k_return_after, k_return_after / 2};
}

void rpc_caller_instance::aim_timer_locked(const idle_step& step, clock::time_point now)
{
    const auto set_for = m_idle_timer.deadline();
    switch (step.what) {
    case idle_step::take:
        if (set_for > now)
            m_idle_timer.set(now);
        return;
    case idle_step::sleep:
        if (set_for != clock::time_point::max())
            m_idle_timer.stop();
        return;
    case idle_step::sleep_until:
        if (set_for < step.until || set_for > step.until + step.slack)
            m_idle_timer.set(step.until + step.slack);
        return;
    }
}

void rpc_caller_instance::tell_idle_receivers_locked()
{
    // A receive thread that becomes idle later aims the timer itself.
    if (m_state.idle_receivers == 0)
        return;
    const auto now = clock::now();
    aim_timer_locked(next_idle_step_locked(now), now);
}

status rpc_caller_instance::wait_for_answer(const transaction_ptr& t)
{
    // No time limit: an answer, a closed channel or abort_all ends every wait.
    std::unique_lock lock(m_mutex);
    while (!t->done) {
        if (t->counted && t->in_pieces) {
            // A long answer streams in: a receive thread takes it in while
            // this thread sleeps until the last piece, and it takes the
            // channel at once instead of waiting for calls to pause.
            t->counted = false;
            --m_state.callers_waiting;
            m_state.left_by_caller = false;
            if (m_state.held_by == holder::nobody) {
                const transaction_ptr next = hand_over_locked();
                lock.unlock();
                if (next)
                    next->finished.notify_one();
                lock.lock();
            } else {
                tell_idle_receivers_locked();
            }
            continue;
        }
        if (t->counted && caller_may_read_locked()) {
            read_for_call(lock, t);
            continue;
        }
        if (t->counted && needs_reader_wake_locked(*t)) {
            lock.unlock();
            m_reader->wake_reader();
            lock.lock();
            continue;
        }
        t->finished.wait(lock);
    }
    return t->error;
}

void rpc_caller_instance::read_for_call(std::unique_lock<std::mutex>& lock, const transaction_ptr& t)
{
    m_state.held_by = holder::caller;
    lock.unlock();
    const channel_item_kind taken = m_reader->read_for_caller();
    lock.lock();
    m_state.held_by = holder::nobody;
    if (taken == channel_item_kind::notifications_pending)
        m_state.notifications_waiting = true;
    std::vector<transaction_ptr> ended;
    if (taken == channel_item_kind::closed)
        ended = close_channel_locked();
    if (!t->done && !m_state.notifications_waiting && !m_state.closed)
        return;   // reads again
    // Left after the answer, the receive threads wait for calls to pause;
    // left for notifications or a long answer, one takes over at once.
    m_state.left_by_caller = t->done && !t->in_pieces;
    m_state.since = clock::now();
    const transaction_ptr next = hand_over_locked();
    lock.unlock();
    for (const auto& e : ended)
        e->finished.notify_one();
    if (next)
        next->finished.notify_one();
    lock.lock();
}

bool rpc_caller_instance::begin_receive_turn(receive_turn& turn)
{
    std::unique_lock lock(m_mutex);
    if (std::exchange(turn.working, false) && m_state.held_by == holder::worker && m_state.turns == turn.number &&
        !m_state.closed) {
        // Back from work and still holding the channel: reads on, unless a
        // caller or notifications are due to take it.
        const bool caller_due = m_state.callers_waiting > 0 && !m_state.notifications_waiting;
        if (!caller_due) {
            m_state.held_by = holder::reader;
            m_state.reader_asked_to_yield = false;
            return true;   // the takeover deadline is called off in about_to_sleep
        }
        m_state.held_by = holder::nobody;
    }
    ++m_state.idle_receivers;
    while (!m_state.closed) {
        const auto now = clock::now();
        const idle_step step = next_idle_step_locked(now);
        if (step.what == idle_step::take)
            break;
        aim_timer_locked(step, now);
        lock.unlock();
        m_idle_timer.sleep();
        lock.lock();
    }
    --m_state.idle_receivers;
    if (m_state.closed)
        return false;
    m_state.held_by = holder::reader;
    m_state.reader_asked_to_yield = false;
    m_state.left_by_caller = false;
    turn.number = ++m_state.turns;
    tell_idle_receivers_locked();   // the others sleep on
    return true;
}

void rpc_caller_instance::end_receive_turn(receive_turn& turn, channel_item_kind taken, bool works_next)
{
    std::vector<transaction_ptr> ended;
    transaction_ptr next;
    {
        std::lock_guard lock(m_mutex);
        m_state.held_by = holder::nobody;
        m_state.reader_asked_to_yield = false;
        if (taken == channel_item_kind::notifications)
            m_state.notifications_waiting = false;
        if (taken == channel_item_kind::closed)
            ended = close_channel_locked();
        turn.working = works_next && !m_state.closed;
        if (turn.working) {
            // The channel stays this thread's while it works; a waiting
            // caller may read meanwhile, and another receive thread takes
            // over if the work runs long.
            m_state.held_by = holder::worker;
            m_state.since = clock::now();
            next = hand_over_locked();
        } else if (!m_state.notifications_waiting) {
            // This thread asks for the channel again itself; callers go first.
            for (const auto& t : m_transactions) {
                if (t->counted) {
                    next = t;
                    break;
                }
            }
        }
    }
    for (const auto& e : ended)
        e->finished.notify_one();
    if (next)
        next->finished.notify_one();
}

void rpc_caller_instance::about_to_sleep() noexcept
{
    std::lock_guard lock(m_mutex);
    tell_idle_receivers_locked();
}

void rpc_caller_instance::set_channel_reader(channel_reader* reader)
{
    std::lock_guard lock(m_mutex);
    m_reader = reader;
}

bool rpc_caller_instance::has_idle_receiver()
{
    std::lock_guard lock(m_mutex);
    return m_state.idle_receivers > 0;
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
        BRUMO_LOG_THROTTLED(m_channel.log_subject(), "answers too small", spdlog::level::err, k_log,
                            "Packet too small: {}", packet.size());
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
        BRUMO_LOG_THROTTLED(m_channel.log_subject(), "answers of an unknown type", spdlog::level::warn, k_log,
                            "Packet with unknown rpc_packet_type == {} received.", type);
    else
        BRUMO_LOG_THROTTLED(m_channel.log_subject(), "answers of an invalid type", spdlog::level::warn, k_log,
                            "Packet with invalid rpc_packet_type == {} received.", type);
}

std::vector<rpc_caller_instance::transaction_ptr>::iterator rpc_caller_instance::find_locked(std::uint64_t seq_id,
                                                                                   const char* packet_kind) noexcept
{
    const auto it = std::find_if(m_transactions.begin(), m_transactions.end(),
                                 [seq_id](const transaction_ptr& t) { return t->seq_id == seq_id; });
    if (it != m_transactions.end() || gds_helper::log::logger_for_level(spdlog::level::warn, k_log) == nullptr)
        return it;
    if (gds_helper::log::throttled_lines::process().admit(unmatched_site(packet_kind), m_channel.log_subject()))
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

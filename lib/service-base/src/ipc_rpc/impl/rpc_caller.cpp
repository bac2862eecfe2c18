#include "ipc_rpc/impl/rpc_caller.h"

#include <algorithm>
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

struct rpc_caller_instance::transaction {
    transaction(std::uint64_t id, std::vector<std::byte>& out) noexcept : seq_id(id), result(out) {}

    // Caller holds `mutex`. Wakes the waiting thread while the mutex is held,
    // so it cannot miss the signal.
    void complete(status value) noexcept
    {
        error = value;
        done = true;
        finished.notify_all();
    }

    const std::uint64_t seq_id;
    std::vector<std::byte>& result;   // the waiting caller's block; written only while not done
    std::mutex mutex;                 // guards everything below and the result block
    std::condition_variable_any finished;
    bool in_pieces = false;           // a ret_start announced more than it carried
    std::uint64_t total = 0;          // announced size while in pieces; the result holds what arrived
    bool done = false;
    status error{};
};

rpc_caller_instance::rpc_caller_instance(channel_interface& channel) noexcept : m_channel(channel) {}

rpc_caller_instance::~rpc_caller_instance() = default;

std::uint64_t rpc_caller_instance::next_seq_id_() noexcept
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

    const std::uint64_t seq_id = next_seq_id_();
    if (is_one_way(flags))
        return send_call_packets_(seq_id, object_id, method, parameters, flags);

    // Registered before the first packet leaves, so an early answer finds it.
    const auto t = add_transaction_(seq_id, result);
    if (!t)
        return k_closed;
    if (const status sent = send_call_packets_(seq_id, object_id, method, parameters, flags); !sent.ok())
        fail_transaction_(t, sent);
    return wait_(*t);
}

status rpc_caller_instance::close_handle(object_handle object_id, rpc_flags flags)
{
    const std::uint64_t seq_id = next_seq_id_();
    if (is_one_way(flags))
        return send_close_packet_(seq_id, object_id, flags);

    std::vector<std::byte> answer;
    const auto t = add_transaction_(seq_id, answer);
    if (!t)
        return k_closed;
    if (const status sent = send_close_packet_(seq_id, object_id, flags); !sent.ok())
        fail_transaction_(t, sent);
    return wait_(*t);
}

void rpc_caller_instance::abort_all()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (const auto& t : m_transactions) {
        std::lock_guard transaction_lock(t->mutex);
        if (!t->done)
            t->complete(k_closed);
    }
    m_transactions.clear();
}

rpc_caller_instance::transaction_ptr rpc_caller_instance::add_transaction_(std::uint64_t seq_id,
                                                                           std::vector<std::byte>& result)
{
    auto t = std::make_shared<transaction>(seq_id, result);
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return nullptr;
    m_transactions.push_back(t);
    return t;
}

void rpc_caller_instance::fail_transaction_(const transaction_ptr& t, status error)
{
    std::lock_guard lock(m_mutex);
    if (const auto it = std::find(m_transactions.begin(), m_transactions.end(), t); it != m_transactions.end())
        m_transactions.erase(it);
    std::lock_guard transaction_lock(t->mutex);
    if (!t->done)
        t->complete(error);
}

status rpc_caller_instance::wait_(transaction& t)
{
    std::unique_lock lock(t.mutex);
    // No time limit: an answer or abort_all ends every wait.
    t.finished.wait(lock, [&t] { return t.done; });
    return t.error;
}

status rpc_caller_instance::send_call_packets_(std::uint64_t seq_id, object_handle object_id,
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

status rpc_caller_instance::send_close_packet_(std::uint64_t seq_id, object_handle object_id, rpc_flags flags)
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
        receive_ret_start_(seq_id, packet);
        return;
    case static_cast<std::uint32_t>(rpc_packet_type::ret_step):
        receive_ret_step_(seq_id, packet);
        return;
    case static_cast<std::uint32_t>(rpc_packet_type::ret_err):
        receive_ret_err_(seq_id, packet);
        return;
    default:
        break;
    }
    if (type > static_cast<std::uint32_t>(rpc_packet_type::ret_err))
        BRUMO_LOG(spdlog::level::warn, k_log, "Packet with unknown rpc_packet_type == {} received.", type);
    else
        BRUMO_LOG(spdlog::level::warn, k_log, "Packet with invalid rpc_packet_type == {} received.", type);
}

std::vector<rpc_caller_instance::transaction_ptr>::iterator rpc_caller_instance::find_(std::uint64_t seq_id,
                                                                                   const char* packet_kind) noexcept
{
    const auto it = std::find_if(m_transactions.begin(), m_transactions.end(),
                                 [seq_id](const transaction_ptr& t) { return t->seq_id == seq_id; });
    if (it == m_transactions.end())
        BRUMO_LOG(spdlog::level::warn, k_log, "Failed to find transaction for '{}' packet with seq-id={}", packet_kind,
                  seq_id);
    return it;
}

void rpc_caller_instance::receive_ret_start_(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    std::lock_guard lock(m_mutex);
    const auto it = find_(seq_id, "ret");
    if (it == m_transactions.end())
        return;
    transaction& t = **it;
    {
        std::lock_guard transaction_lock(t.mutex);
        if (!t.done) {
            // A repeated ret_start would restart a transfer already under way.
            const auto parsed = parse_ret_start(packet);
            if (!parsed || t.in_pieces) {
                t.complete(parsed ? k_bad_packet : status{parsed.error().value()});   // 40 above 100 MiB
            } else if (parsed->data.size() < parsed->total) {
                if (!make_room(t.result, parsed->total)) {
                    t.complete(k_exhausted);
                } else {
                    t.result.assign(parsed->data.begin(), parsed->data.end());
                    t.in_pieces = true;
                    t.total = parsed->total;
                    return;   // stays listed until the last piece
                }
            } else {
                t.complete(assign(t.result, parsed->data) ? status{} : k_exhausted);
            }
        }
    }
    m_transactions.erase(it);
}

void rpc_caller_instance::receive_ret_step_(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    std::lock_guard lock(m_mutex);
    const auto it = find_(seq_id, "ret_step");
    if (it == m_transactions.end())
        return;
    transaction& t = **it;
    {
        std::lock_guard transaction_lock(t.mutex);
        if (!t.done) {
            const auto parsed = parse_ret_step(packet);
            // Pieces leave the peer in order, each right behind the last: a
            // piece anywhere else overlaps, repeats or leaves a hole, and a
            // result assembled from such pieces is never reported as success.
            const std::uint64_t received = t.result.size();
            if (!parsed || !t.in_pieces || parsed->offset != received
                || parsed->data.size() > t.total - received) {
                t.complete(k_bad_packet);
            } else {
                // Within the reserved room: appending never reallocates.
                t.result.insert(t.result.end(), parsed->data.begin(), parsed->data.end());
                if (t.result.size() < t.total)
                    return;
                t.complete({});
            }
        }
    }
    m_transactions.erase(it);
}

void rpc_caller_instance::receive_ret_err_(std::uint64_t seq_id, std::span<const std::byte> packet)
{
    std::lock_guard lock(m_mutex);
    const auto it = find_(seq_id, "ret_err");
    if (it == m_transactions.end())
        return;
    const transaction_ptr t = *it;
    m_transactions.erase(it);

    std::lock_guard transaction_lock(t->mutex);
    if (t->done)
        return;
    const auto parsed = parse_ret_err(packet);
    if (!parsed) {
        t->complete(k_bad_packet);
        return;
    }
    if (!assign(t->result, parsed->data)) {
        t->complete(k_exhausted);
        return;
    }
    // An error answer that carries "success" must not pass for one.
    t->complete(parsed->error != 0 ? status{parsed->error} : k_bad_packet);
}

} // namespace ipc_rpc::impl

#include "ipc_rpc/impl/recv_queue_thread.h"

#include <exception>
#include <utility>

#include "gds_helper/log.h"
#include "gds_helper/thread_name.h"
#include "ipc_rpc/impl/rpc_packet.h"

namespace ipc_rpc::impl {
namespace {

constexpr int k_log = gds_helper::log::k_category_ipc;

} // namespace

recv_queue_thread::recv_queue_thread(shm_channel_handle& channel, rpc_caller_instance& caller,
                                     rpc_callee_instance& callee) noexcept
    : m_channel(channel), m_caller(caller), m_callee(callee)
{
}

recv_queue_thread::~recv_queue_thread()
{
    if (!running())
        return;
    // The thread leaves only when its channel closes; waiting for that
    // without closing it would never end.
    m_channel.close();
    join();
}

void recv_queue_thread::start(std::string thread_name, const notification_callback& callback)
{
    if (running())
        return;
    m_name = std::move(thread_name);
    m_callback = callback;
    m_thread = std::jthread([this] { thread_main_(); });
}

void recv_queue_thread::join()
{
    if (m_thread.joinable())
        m_thread.join();
    m_callback = nullptr;
}

void recv_queue_thread::thread_main_() noexcept
{
    set_thread_name(m_name);
    try {
        for (;;) {
            const channel_item item = m_channel.wait_item();
            switch (item.kind) {
            case channel_item_kind::closed:
                return;
            case channel_item_kind::packet:
                try {
                    receive_span_({item.block, item.size});
                } catch (const std::exception& e) {
                    BRUMO_LOG(spdlog::level::err, k_log, "{}: failed to handle a packet: {}", m_name, e.what());
                }
                // Always given back, or the peer runs out of blocks.
                m_channel.release_block(item.block, item.size);
                break;
            case channel_item_kind::notifications:
                deliver_notifications_(item.notification_words);
                break;
            }
        }
    } catch (const std::exception& e) {
        // Only a broken channel lock gets here; the connection is unusable.
        BRUMO_LOG(spdlog::level::err, k_log, "{}: receive thread ends: {}", m_name, e.what());
    }
}

void recv_queue_thread::receive_span_(std::span<const std::byte> block)
{
    const auto header = read_header(block);
    if (!header) {
        BRUMO_LOG(spdlog::level::err, k_log, "{} failed with: Packet too small ({} bytes)", "receive_span",
                  block.size());
        return;
    }
    BRUMO_LOG(spdlog::level::trace, k_log, "{}, Packet recv type={:10}, id={:4}, len={:5}", m_name,
              packet_type_name(header->type()), header->seq_id, header->packet_size);
    if (block.size() < header->packet_size) {
        BRUMO_LOG(spdlog::level::err, k_log, "{} failed with: rpc_packet_header::packet_size too large ({} bytes)",
                  "receive_span", block.size());
        return;
    }
    receive_rpc_packet_(header->type(), header->seq_id, block.first(header->packet_size));
}

void recv_queue_thread::receive_rpc_packet_(std::uint32_t type, std::uint64_t seq_id,
                                            std::span<const std::byte> packet)
{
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
        BRUMO_LOG(spdlog::level::err, k_log,
                  "Announce packets should be sent via tcp channel. Id: {}, seq_id={}, pckt-size={}", type, seq_id,
                  packet.size());
        return;
    case rpc_packet_type::invalid:
        break;
    }
    BRUMO_LOG(spdlog::level::err, k_log, "Unknown rpc_packet_type received. Id: {}, seq_id={}, pckt-size={}", type,
              seq_id, packet.size());
}

void recv_queue_thread::deliver_notifications_(const std::array<std::uint64_t, k_notification_words>& words)
{
    if (!m_callback)
        return;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (unsigned b = 0; b < 64; ++b) {
            if ((words[w] & (std::uint64_t{1} << b)) == 0)
                continue;
            try {
                m_callback(w * 64 + b);
            } catch (const std::exception& e) {
                BRUMO_LOG(spdlog::level::err, k_log, "{}: notification callback for id {} failed: {}", m_name,
                          w * 64 + b, e.what());
            } catch (...) {
                BRUMO_LOG(spdlog::level::err, k_log, "{}: notification callback for id {} failed", m_name, w * 64 + b);
            }
        }
    }
}

} // namespace ipc_rpc::impl

#pragma once
// Reads one connection end's receiving channel on a thread of its own: hands
// call packets to the callee and return packets to the caller, gives every
// block back to the peer, and turns notification bits into callback calls.
// Owner's thread only: start once; close the receiving channel, then join.
// The callback runs on the receive thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "ipc_rpc/impl/rpc_callee.h"
#include "ipc_rpc/impl/rpc_caller.h"
#include "ipc_rpc/impl/shm_channel_handle.h"

namespace ipc_rpc::impl {

class recv_queue_thread {
public:
    using notification_callback = std::function<void(std::uint64_t)>;

    // The channel, caller and callee must outlive the thread.
    recv_queue_thread(shm_channel_handle& channel, rpc_caller_instance& caller, rpc_callee_instance& callee) noexcept;
    recv_queue_thread(const recv_queue_thread&) = delete;
    recv_queue_thread& operator=(const recv_queue_thread&) = delete;
    // A thread still running is ended by closing the channel it reads.
    ~recv_queue_thread();

    // Starts the thread under the given name (at most 15 characters, else it
    // keeps its inherited name). An empty callback drops notifications.
    void start(std::string thread_name, const notification_callback& callback);

    bool running() const noexcept { return m_thread.joinable(); }

    // Returns once the thread has ended (after the channel was closed) and
    // drops the callback.
    void join();

private:
    void thread_main_() noexcept;
    void receive_span_(std::span<const std::byte> block);
    void receive_rpc_packet_(std::uint32_t type, std::uint64_t seq_id, std::span<const std::byte> packet);
    void deliver_notifications_(const std::array<std::uint64_t, k_notification_words>& words);

    shm_channel_handle& m_channel;
    rpc_caller_instance& m_caller;
    rpc_callee_instance& m_callee;
    std::string m_name;                   // written before the thread starts
    notification_callback m_callback;     // written while no thread runs
    std::jthread m_thread;                // last: joined before the rest goes
};

} // namespace ipc_rpc::impl

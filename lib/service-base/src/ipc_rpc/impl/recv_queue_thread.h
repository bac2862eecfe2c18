#pragma once
// Reads one connection end's receiving channel on threads of its own while
// no call of this end reads it (calls made back to back read for themselves,
// through this object): hands call packets to the callee and return packets
// to the caller, gives every block back to the peer, and turns notification
// bits into callback calls, always on a receive thread.
//
// With more than one thread they take turns as leader and followers: the
// thread that reads a complete call runs it itself, keeping the channel, and
// a follower takes the channel over only if the call runs long (see
// rpc_caller_instance); with no follower free, the call goes to the pool,
// so a slow method never stops the channel.
// Owner's thread only: start once; close the receiving channel, then join.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ipc_rpc/executor_thread_pool_interface.h"
#include "ipc_rpc/impl/rpc_callee.h"
#include "ipc_rpc/impl/rpc_caller.h"
#include "ipc_rpc/impl/shm_channel_handle.h"

namespace ipc_rpc::impl {

// The callee's executor on a connection with followers: a call read by a
// receive thread while a follower is free runs on that receive thread once
// it has ended its read; every other call goes to the pool.
class inline_call_executor final : public executor_thread_pool_interface {
public:
    inline_call_executor(executor_thread_pool_interface& pool, rpc_caller_instance& caller) noexcept
        : m_pool(pool), m_caller(caller)
    {
    }

    bool post(std::function<void()> task) override;

    // Receive threads: while a slot is set, one posted call may be kept in it.
    void set_slot(std::function<void()>* slot) noexcept;

private:
    executor_thread_pool_interface& m_pool;
    rpc_caller_instance& m_caller;
};

class recv_queue_thread final : public channel_reader {
public:
    using notification_callback = std::function<void(std::uint64_t)>;

    // The channel, caller, callee and executor must outlive the threads.
    // Calls run inline only with an executor and more than one thread.
    recv_queue_thread(shm_channel_handle& channel, rpc_caller_instance& caller, rpc_callee_instance& callee,
                      inline_call_executor* inline_calls = nullptr, std::size_t thread_count = 1) noexcept;
    recv_queue_thread(const recv_queue_thread&) = delete;
    recv_queue_thread& operator=(const recv_queue_thread&) = delete;
    // Threads still running are ended by closing the channel they read.
    ~recv_queue_thread() override;

    // Starts the threads under the given name (at most 15 characters, else
    // they keep the inherited name) and lets waiting callers read the
    // channel. An empty callback drops notifications.
    void start(std::string thread_name, const notification_callback& callback);
    // Called once, from a receive thread, when the channel ends because the
    // peer broke its shared memory. Before start().
    void on_broken(std::function<void()> handler) { m_on_broken = std::move(handler); }

    bool running() const noexcept { return !m_threads.empty(); }

    // Returns once the threads have ended (after the channel was closed) and
    // drops the callback.
    void join();

    channel_item_kind read_for_caller() override;
    void wake_reader() noexcept override;

private:
    void thread_main() noexcept;
    void tell_broken() noexcept;
    void handle_packet(const channel_item& item);
    void receive_span(std::span<const std::byte> block);
    void receive_rpc_packet(std::uint32_t type, std::uint64_t seq_id, std::span<const std::byte> packet);
    void deliver_notifications(const std::array<std::uint64_t, k_notification_words>& words);

    shm_channel_handle& m_channel;
    rpc_caller_instance& m_caller;
    rpc_callee_instance& m_callee;
    inline_call_executor* const m_inline_calls;
    const std::size_t m_thread_count;
    std::mutex m_delivery_mutex;          // one notification callback at a time, in the order taken
    std::string m_name;                   // written before the threads start
    notification_callback m_callback;     // written while no thread runs
    std::function<void()> m_on_broken;    // written while no thread runs
    std::atomic<bool> m_broken_told{false};
    std::vector<std::jthread> m_threads;  // last: joined before the rest goes
};

} // namespace ipc_rpc::impl

#pragma once
// One end of an established connection: the channel it sends in, the one it
// receives in, its caller and callee, and the receive thread that serves
// both. The server and the client endpoint derive their connection objects
// from it and add what differs between them: the notification ids.
// Thread-safe, except start(), close() and set_name(), which belong to the
// owner's thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "gds_helper/throttled_lines.h"
#include "ipc_rpc/executor_thread_pool_interface.h"
#include "ipc_rpc/impl/channel_interface.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/impl/recv_queue_thread.h"
#include "ipc_rpc/impl/rpc_callee.h"
#include "ipc_rpc/impl/rpc_caller.h"
#include "ipc_rpc/impl/shared_memory_impl.h"
#include "ipc_rpc/impl/shm_channel_handle.h"
#include "ipc_rpc/rpc_connection_client.h"

namespace ipc_rpc::impl {

class connection_end : public channel_interface, public rpc_connection_client {
public:
    using notification_callback = recv_queue_thread::notification_callback;

    // The executor runs the calls the peer sends and must outlive this end.
    // A non-empty trace name makes every packet posted on the send channel
    // a trace line of the "IPC" logger under that name. With more than one
    // receive thread, a call read by one of them runs on it while another
    // reads on. The log subject counts the lines about the peer's faults
    // (see channel_interface::log_subject).
    connection_end(std::shared_ptr<shared_memory_impl> send, std::shared_ptr<shared_memory_impl> receive,
                   const object_function_table_root& functions, executor_thread_pool_interface& executor,
                   std::string send_trace_name = {}, std::size_t receive_threads = 1,
                   std::uint64_t log_subject = gds_helper::log::throttled_lines::k_no_subject);
    ~connection_end() override;

    // Starts the receive thread. Incoming calls run with `self`; once it has
    // expired they are dropped.
    void start(std::weak_ptr<rpc_connection_client> self, std::string thread_name,
               const notification_callback& callback);

    // Called once when the peer leaves more answers unread than the answer
    // queue's bound; the owner disconnects it. Before start().
    void on_answer_overflow(std::function<void()> handler) { m_callee.on_answer_overflow(std::move(handler)); }
    // Called once, from a receive thread or from the thread that found its
    // send fail, when the peer broke the shared memory of a channel (shrank
    // a segment or a semaphore, or wrote over one); the owner drops the
    // connection. Before start().
    void on_shared_memory_broken(std::function<void()> handler) { m_on_broken = std::move(handler); }
    bool shared_memory_broken() const noexcept { return m_send.broken() || m_receive.broken(); }

    // Ends every call waiting for an answer with rpc_error::connection_closed; later calls
    // that expect one get 42 at once. Incoming calls are still served.
    void abort_calls() { m_caller.abort_all(); }

    // Marks both channels closed, for the peer too, and wakes every thread
    // that waits on them. Any thread.
    void close_channels() noexcept;

    // Ends the connection for good: calls waiting for an answer return
    // rpc_error::connection_closed, both channels close, the receive thread is joined, and no
    // further incoming call starts (a running one is waited for). Repeating
    // it does nothing. Never from the receive thread or from inside a call
    // that this end serves: both would wait for themselves.
    void close();

    // The first name sticks; false for every later one.
    bool set_name(std::string name);

    std::string send_channel_name() const { return m_send.name(); }
    std::string receive_channel_name() const { return m_receive.name(); }

    std::span<std::byte> acquire_free_block() override;
    std::span<std::byte> try_acquire_free_block(bool& busy) override;
    std::span<std::byte> acquire_free_block_until(std::chrono::steady_clock::time_point deadline,
                                                  bool& busy) override;
    bool post_block(std::byte* block, std::size_t packet_size) override;
    bool peer_has_untaken() const noexcept override { return m_send.has_untaken_posts(); }
    // Empty until a name was set.
    std::string_view name() const override;
    std::uint64_t log_subject() const noexcept override { return m_log_subject; }

    std::expected<std::uint64_t, std::error_code> register_object(std::string_view interface_type,
                                                                  std::shared_ptr<void> object,
                                                                  std::weak_ptr<void> watched) override;
    std::error_code close_handle(object_handle object_id, rpc_flags flags) override;
    std::error_code call(object_handle object_id, std::string_view method, std::span<const std::byte> parameters,
                         rpc_flags flags, std::vector<std::byte>& result) override;

protected:
    shm_channel_handle& send_channel() noexcept { return m_send; }

    // The send channel broke under a send: tells the owner (once).
    void check_send_channel() noexcept;

private:
    void trace_send(const std::byte* block, std::size_t packet_size) const;
    void tell_broken() noexcept;

    std::string m_name;                      // written once, then published by m_name_set
    std::atomic<bool> m_name_set{false};
    const std::string m_send_trace_name;
    const std::uint64_t m_log_subject;
    shm_channel_handle m_send;
    shm_channel_handle m_receive;
    rpc_caller_instance m_caller;
    inline_call_executor m_inline_calls;
    rpc_callee_instance m_callee;
    std::weak_ptr<rpc_connection_client> m_self;   // written before the receive thread starts
    std::mutex m_broken_mutex;                      // guards the two below; held while the handler runs
    std::function<void()> m_on_broken;              // set before the receive thread starts
    bool m_broken_told = false;                     // or the connection closed: never again
    recv_queue_thread m_thread;                     // last: joined before the rest goes
};

} // namespace ipc_rpc::impl

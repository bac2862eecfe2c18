#pragma once
// The answering half of one connection end: reassembles the parameter blocks
// of incoming calls, resolves their targets in the connection's object table,
// runs the invokers on the executor and sends their results or failures
// back; releases objects when the peer closes their handles.
// Threads: the receive thread alone calls receive_rpc_packet; tasks run on
// executor threads; mark_closed and objects() may be used from any thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "ipc_rpc/executor_thread_pool_interface.h"
#include "ipc_rpc/impl/answer_sender.h"
#include "ipc_rpc/impl/channel_interface.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/impl/object_table.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_types.h"

namespace ipc_rpc::impl {

class rpc_callee_instance {
public:
    // Hands out the connection each call runs with; an empty pointer means
    // the connection has gone, and the call is dropped.
    using connection_getter = std::function<std::shared_ptr<rpc_connection_client>()>;

    // Incomplete calls kept at most before the oldest are given up.
    static constexpr std::size_t k_max_open_calls = 128;
    static constexpr std::size_t k_dropped_open_calls = 64;

    // Copies the function table into the connection's object table. The
    // channel and the executor must outlive the callee.
    rpc_callee_instance(channel_interface& channel, const object_function_table_root& functions,
                        executor_thread_pool_interface& executor, connection_getter get_connection);
    rpc_callee_instance(const rpc_callee_instance&) = delete;
    rpc_callee_instance& operator=(const rpc_callee_instance&) = delete;
    // Marks the callee closed first, so no queued task reaches it afterwards.
    ~rpc_callee_instance();

    // Receive thread only: a call_close, call_start or call_step packet
    // (types 3, 4, 5), trimmed to its packet_size; valid only during the call.
    void receive_rpc_packet(std::uint32_t type, std::uint64_t seq_id, std::span<const std::byte> packet);

    // Waits for running tasks to finish; afterwards no task runs.
    void mark_closed();

    // Receive threads, before they take the next packet: see
    // answer_sender::wait_for_room.
    void wait_for_answer_room() { m_answers.wait_for_room(); }
    void end_answer_room_waits() noexcept { m_answers.end_room_waits(); }

    // See answer_sender::on_overflow; before the first call arrives.
    void on_answer_overflow(std::function<void()> handler) { m_answers.on_overflow(std::move(handler)); }

    // The connection's object table, where returned objects are registered.
    object_table& objects() noexcept { return m_objects; }

    // Whom the lines about the peer's faults are counted for.
    std::uint64_t log_subject() const noexcept { return m_channel.log_subject(); }

private:
    using task = std::function<void(const std::shared_ptr<rpc_connection_client>&)>;

    // Shared by the callee and every posted runner, so a runner that starts
    // after the callee has gone finds the closed flag instead of the callee.
    struct task_list_container {
        std::mutex mutex;                // guards queue
        std::deque<task> queue;
        std::shared_mutex run_lock;      // shared while a task runs, exclusive to close
        bool closed = false;             // guarded by run_lock
    };

    // A call whose parameter block has not fully arrived.
    struct call_transaction {
        std::uint64_t seq_id = 0;
        std::shared_ptr<void> object;
        const rpc_invoker* invoker = nullptr;
        rpc_flags flags{};
        std::uint64_t total = 0;             // announced size of the parameter block
        std::vector<std::byte> parameters;   // what arrived so far; room for the total reserved
    };

    void receive_call_start(std::uint64_t seq_id, std::span<const std::byte> packet);
    void receive_call_step(std::uint64_t seq_id, std::span<const std::byte> packet);
    void receive_close_handle(std::uint64_t seq_id, std::span<const std::byte> packet);
    void add_transaction(call_transaction&& transaction);

    void execute_close_handle(std::uint64_t seq_id, object_handle object_id, rpc_flags flags);
    void execute_function_and_send_response(std::uint64_t seq_id, std::shared_ptr<void> object,
                                             const rpc_invoker* invoker, std::vector<std::byte> parameters,
                                             rpc_flags flags);
    void push_task(task&& work);
    static void run_next_task(const std::shared_ptr<task_list_container>& tasks,
                               const std::shared_ptr<rpc_connection_client>& connection) noexcept;

    void send_ret(std::uint64_t seq_id, std::vector<std::byte> result);
    void send_ret_err_packet(std::int32_t error, std::uint64_t seq_id, std::vector<std::byte> data);
    // A failure answer unless the call is one-way.
    void refuse(std::int32_t error, std::uint64_t seq_id, rpc_flags flags);

    channel_interface& m_channel;
    answer_sender m_answers;
    executor_thread_pool_interface& m_executor;
    object_table m_objects;
    std::deque<call_transaction> m_transactions;   // oldest first; receive thread only
    connection_getter m_get_connection;
    std::shared_ptr<task_list_container> m_tasks;
};

} // namespace ipc_rpc::impl

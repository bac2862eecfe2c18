#pragma once
// The calling half of one connection end: sends calls and close-handle
// requests through the connection's sending channel, keeps one transaction
// per call that expects an answer, and wakes the waiting thread when the
// receive thread hands in its answer. Thread-safe: any thread may call or
// close handles; only the receive thread calls receive_packet.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "ipc_rpc/impl/channel_interface.h"
#include "ipc_rpc/rpc_error.h"
#include "ipc_rpc/rpc_types.h"

namespace ipc_rpc::impl {

class rpc_caller_instance {
public:
    explicit rpc_caller_instance(channel_interface& channel) noexcept;
    rpc_caller_instance(const rpc_caller_instance&) = delete;
    rpc_caller_instance& operator=(const rpc_caller_instance&) = delete;
    // The owner ends every waiting call (abort_all) before it destroys the caller.
    ~rpc_caller_instance();

    // Sends the call and, unless it is one-way, waits for the answer without
    // a time limit; abort_all ends the wait. The result block receives the
    // result (status 0) or the data of a failure answer; a one-way call
    // leaves it alone. Status 42 when the connection is or becomes closed, 40
    // for a parameter or result block above 100 MiB, 5 for a method name that
    // does not fit the packet, else the peer's answer.
    status call(object_handle object_id, std::string_view method, std::span<const std::byte> parameters,
                rpc_flags flags, std::vector<std::byte>& result);

    // Asks the peer to release one object of its object table: 0 when it did,
    // 6 when it did not know the id, 42 when the connection is closed. A
    // one-way request answers 0 once it is sent.
    status close_handle(object_handle object_id, rpc_flags flags);

    // Receive thread only: a ret_start, ret_step or ret_err packet (types 6,
    // 7, 8), trimmed to its packet_size. The packet is valid only during the
    // call. Unmatched, short and malformed packets are logged and dropped.
    void receive_packet(std::uint32_t type, std::uint64_t seq_id, std::span<const std::byte> packet);

    // Closes the caller for good: waiting calls return 42, and later calls
    // that expect an answer return 42 without sending anything.
    void abort_all();

private:
    struct transaction;
    using transaction_ptr = std::shared_ptr<transaction>;

    std::uint64_t next_seq_id_() noexcept;
    // Null when the caller is closed.
    transaction_ptr add_transaction_(std::uint64_t seq_id, std::vector<std::byte>& result);
    void fail_transaction_(const transaction_ptr& t, status error);
    static status wait_(transaction& t);

    status send_call_packets_(std::uint64_t seq_id, object_handle object_id, std::string_view method,
                              std::span<const std::byte> parameters, rpc_flags flags);
    status send_close_packet_(std::uint64_t seq_id, object_handle object_id, rpc_flags flags);

    void receive_ret_start_(std::uint64_t seq_id, std::span<const std::byte> packet);
    void receive_ret_step_(std::uint64_t seq_id, std::span<const std::byte> packet);
    void receive_ret_err_(std::uint64_t seq_id, std::span<const std::byte> packet);

    // Caller holds m_mutex; an unknown id is logged with the packet's kind.
    std::vector<transaction_ptr>::iterator find_(std::uint64_t seq_id, const char* packet_kind) noexcept;

    channel_interface& m_channel;
    std::atomic<std::uint64_t> m_sequence{0};    // last id handed out
    std::mutex m_mutex;                          // guards m_transactions and m_closed; taken before a transaction's
    std::vector<transaction_ptr> m_transactions; // open calls, oldest first
    bool m_closed = false;
};

} // namespace ipc_rpc::impl

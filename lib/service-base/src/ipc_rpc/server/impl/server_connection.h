#pragma once
// One accepted client as the server serves it: the two call channels made
// for it (the server creates and finally removes them), the caller, callee
// and receive thread "srv-ipc-recv", and the 512 notification ids that the
// service's objects hand out on this connection. Service methods reach it as
// their rpc_connection_client. Thread-safe; start() and close() belong to
// the server's comm thread.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "ipc_rpc/executor_thread_pool_interface.h"
#include "ipc_rpc/impl/connection_end.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/impl/shm_channel_control.h"

namespace ipc_rpc::server::impl {

class server_connection final : public ipc_rpc::impl::connection_end,
                                public std::enable_shared_from_this<server_connection> {
    struct private_tag {};

public:
    // A leader that runs a call and a follower that takes the channel over
    // when the call runs long.
    static constexpr std::size_t k_receive_threads = 2;

    // Creates the channel the server sends in ("{service}_send…") first,
    // then the one it receives in ("{service}_recv…"); with a client user,
    // both channels and their semaphores become that user's alone (0600).
    // Throws std::system_error; nothing made is left behind.
    static std::shared_ptr<server_connection> create(std::string_view service_name,
                                                     const ipc_rpc::impl::object_function_table_root& functions,
                                                     executor_thread_pool_interface& executor,
                                                     std::optional<uid_t> client = std::nullopt);

    server_connection(private_tag, std::shared_ptr<ipc_rpc::impl::shared_memory_impl> send,
                      std::shared_ptr<ipc_rpc::impl::shared_memory_impl> receive,
                      const ipc_rpc::impl::object_function_table_root& functions,
                      executor_thread_pool_interface& executor, std::optional<uid_t> client_user);

    // Starts the receive thread; the server takes no notifications.
    void start();

    std::optional<std::uint64_t> allocate_notification_id() override;
    void release_notification_id(std::uint64_t id) override;
    bool send_notification(std::uint64_t id) override;
    std::optional<uid_t> peer_user() const noexcept override { return m_client_user; }

private:
    const std::optional<uid_t> m_client_user;
    std::mutex m_ids_mutex;   // guards m_ids_in_use
    std::bitset<ipc_rpc::impl::k_max_notification_id + 1> m_ids_in_use;
};

} // namespace ipc_rpc::server::impl

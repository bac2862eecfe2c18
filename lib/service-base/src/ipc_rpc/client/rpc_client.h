#pragma once
// The producer's end of the RPC connection to the service: connects to the
// service's socket, reads the service announce, answers with the client
// announce, opens the two call channels the service made for this client and
// hands back the connection object. It connects once and never reconnects.
// Threads: connect() and destruction on the owner's thread; the comm thread
// "clt-ipccon" watches the socket, the receive thread "clt-ipc-recv" serves
// the channels and runs the notification callback.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "ipc_rpc/executor_thread_pool_interface.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/rpc_connection_client.h"
#include "ipc_rpc/service_id.h"

namespace ipc_rpc::client {

class client_instance {
public:
    static constexpr std::chrono::seconds k_connect_timeout{1};
    static constexpr std::size_t k_default_executor_threads = 4;

    client_instance();
    client_instance(const client_instance&) = delete;
    client_instance& operator=(const client_instance&) = delete;
    // Closes the connection: calls still waiting return rpc_error::connection_closed.
    ~client_instance();

    // Blocks for at most k_connect_timeout from the call, as far as its
    // threads get to run: the socket's wait for room in a full backlog and
    // the wait for the service's greeting end by one deadline, so a comm
    // thread that gets going late waits no longer, and makes no connect
    // once the deadline has passed. The error of the socket's connect when
    // nothing listens; std::errc::timed_out when no acceptable service
    // announce arrives in time; std::errc::connection_refused (ECONNREFUSED) when the service hangs up
    // before sending anything, its refusal of this client (a user outside its
    // group, or one past its connection bounds); the system error of a call
    // channel that cannot be opened; EACCES when the service runs neither as
    // root nor as this process's user (it is not trusted). Calls from the
    // service run on `pool` (a pool of four "clt-exec-" threads when none is
    // given); the callback runs on the receive thread,
    // once per raised notification id, ids raised together in ascending order.
    // A second connect first ends the earlier connection.
    std::expected<std::shared_ptr<rpc_connection_client>, std::error_code> connect(
        std::string_view client_name, const service_id& id, ipc_rpc::impl::object_function_table_root functions,
        std::function<void(unsigned long)> notification_callback,
        std::shared_ptr<executor_thread_pool_interface> pool);

    // The system's error when the last connect did not reach a listening
    // socket (no such file, nothing listening, no permission); no error when
    // it did, whatever happened after. Tells such a failure apart from the
    // same code of a later step, the service's refusal among them.
    std::error_code socket_error() const noexcept;

    class client_private_instance;

private:
    std::unique_ptr<client_private_instance> m_private;
};

} // namespace ipc_rpc::client

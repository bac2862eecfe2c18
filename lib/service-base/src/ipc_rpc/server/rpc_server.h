#pragma once
// The service side of the RPC transport. It listens on the service's
// Unix-domain socket, gives each permitted client its own pair of call
// channels, caller, callee and receive thread, and runs the calls of every
// client on one pool of four "srv-exec-" threads. The socket carries only
// the two announce packets of a connection.
// Threads: create, start and destruction on the owner's thread; the comm
// thread "srv-acceptor" owns the socket and the list of connections.
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "gds_helper/throttled_summary_timer.h"
#include "ipc_rpc/connection_bounds.h"
#include "ipc_rpc/impl/executor_thread_pool.h"
#include "ipc_rpc/impl/object_function_table_root.h"
#include "ipc_rpc/service_id.h"

namespace ipc_rpc::server::service {

class service_instance {
    struct private_tag {};

public:
    static constexpr std::size_t k_executor_threads = 4;
    // How often a line that clients can cause at will is written at most,
    // once the first of its kind and user was: as one summary with a count.
    static constexpr std::chrono::milliseconds k_log_interval = std::chrono::seconds(10);

    // A server that does not listen yet; its socket path and service name
    // read "unconnected". Connections past the bounds are refused.
    static std::unique_ptr<service_instance> create(connection_bounds bounds = {},
                                                    std::chrono::milliseconds log_interval = k_log_interval);

    service_instance(private_tag, connection_bounds bounds, std::chrono::milliseconds log_interval);
    service_instance(const service_instance&) = delete;
    service_instance& operator=(const service_instance&) = delete;
    // Stops accepting and removes the socket file, closes every connection
    // (calls still running are waited for), and only then stops the pool.
    ~service_instance();

    // Takes over the function table and listens at the id's socket path;
    // returns once the socket listens or making it failed, with the error.
    // A server that already listens answers EBUSY. `flag` is kept and not
    // used.
    std::error_code start(const service_id& id, ipc_rpc::impl::object_function_table_root table, bool flag);

    const std::string& socket_path() const noexcept { return m_socket_path; }
    const std::string& service_name() const noexcept { return m_service_name; }

private:
    class comm_loop;

    void comm_thread_main(std::stop_token stop, std::string path, std::string name,
                           std::promise<std::error_code> started) noexcept;

    ipc_rpc::impl::object_function_table_root m_table;   // read by the comm thread while it runs
    ipc_rpc::impl::executor_thread_pool m_pool;          // outlives the comm thread, so every connection
    const connection_bounds m_bounds;
    const std::chrono::milliseconds m_log_interval;
    bool m_flag = false;
    std::string m_socket_path = "unconnected";
    std::string m_service_name = "unconnected";
    // The counts of the connections' own threads come out in time even when
    // no later line of theirs comes.
    gds_helper::log::throttled_summary_timer m_summaries;
    std::jthread m_comm_thread;                          // last: stopped and joined first
};

} // namespace ipc_rpc::server::service

#pragma once
// The service's listening socket: makes the socket file with the shared
// access rule, accepts clients and hands over the connections of permitted
// peers only. Comm thread only (the thread that runs the io_context); it is
// destroyed only while that io_context is not running.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "ipc_rpc/linux/unix_domain_socket_connection.h"
#include "ipc_rpc/server/impl/throttled_log.h"
#include "ipc_rpc/server/peer_access.h"

namespace ipc_rpc::impl_linux {

class uds_listener {
    struct private_tag {};

public:
    // Gets the connection of a permitted peer with the credentials it was permitted by.
    using accept_handler = std::function<void(std::shared_ptr<uds_channel>&&, const server::peer_credentials&)>;

    // Every client in the backlog is accepted before one that connects
    // after it, whoever connected it; a deep backlog that one user keeps
    // full in a loop would hold every other user's connect behind all of
    // it. A connect that finds it full waits for room in turn.
    static constexpr int k_backlog = 128;

    // Binds, gives the socket file mode 0660 and the shared group, listens
    // and starts accepting. An existing file at the path is removed only when
    // it is a socket on which nobody answers (left by a crashed run);
    // anything else there makes it fail with EADDRINUSE and stay untouched.
    // ENAMETOOLONG for a path over 107 bytes. Failures are logged. A
    // refused peer is logged at most once per user and log interval, the
    // rest as one summary per interval.
    static std::expected<std::unique_ptr<uds_listener>, std::error_code> make(asio::io_context& io, std::string path,
                                                                              server::peer_access_policy policy,
                                                                              std::chrono::steady_clock::duration log_interval,
                                                                              accept_handler on_accept);

    uds_listener(private_tag, asio::io_context& io, std::string path, server::peer_access_policy policy,
                 std::chrono::steady_clock::duration log_interval, accept_handler on_accept);
    uds_listener(const uds_listener&) = delete;
    uds_listener& operator=(const uds_listener&) = delete;
    // Stops accepting and removes the socket file, unless another socket
    // has taken its place meanwhile.
    ~uds_listener();

private:
    std::error_code open_socket();
    std::error_code bind_path();
    std::error_code clear_stale_path();
    void start_accept();
    void accept_one();
    void handle_accept_error(const std::error_code& ec);
    void admit(std::shared_ptr<uds_channel>&& channel);
    void write_summary(const server::impl::throttled_log::limiter::folded& folded) const;
    void remove_socket_file() noexcept;

    asio::io_context& m_io;
    const std::string m_path;
    const server::peer_access_policy m_policy;
    accept_handler m_on_accept;
    asio::local::stream_protocol::acceptor m_acceptor;
    asio::steady_timer m_retry_timer;
    server::impl::throttled_log m_refusal_log;
    bool m_accept_failing = false;   // logged once per run of failures
    bool m_bound = false;
    dev_t m_device = 0;              // identity of the socket file we made
    ino_t m_inode = 0;
};

} // namespace ipc_rpc::impl_linux

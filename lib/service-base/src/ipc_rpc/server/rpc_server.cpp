#include "ipc_rpc/server/rpc_server.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <pwd.h>
#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/thread_name.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/impl/error_text.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/linux/unix_domain_socket_connection.h"
#include "ipc_rpc/server/impl/connection_closer.h"
#include "ipc_rpc/server/impl/server_connection.h"
#include "ipc_rpc/server/linux/unix_domain_socket_listener.h"
#include "ipc_rpc/server/peer_access.h"

namespace ipc_rpc::server::service {
namespace {

using ipc_rpc::impl::error_text;
using impl::server_connection;
using impl_linux::uds_channel;

constexpr int k_log = gds_helper::log::k_category_default;

// The account name of the user for the log, escaped: the password database
// is the administrator's, but a log line is no place to trust a text. The
// number stands in when the user has no entry.
std::string user_name(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::to_string(uid);
    return gds_helper::log::escaped(found->pw_name);
}

} // namespace

// Everything the comm thread owns: the event loop, the listening socket and
// the accepted connections. Lives on the comm thread's stack; stop() is the
// only member another thread calls.
class service_instance::comm_loop {
public:
    comm_loop(const ipc_rpc::impl::object_function_table_root& functions, executor_thread_pool_interface& executor,
              std::string service_name, connection_bounds bounds)
        : m_functions(functions), m_executor(executor), m_service_name(std::move(service_name)), m_bounds(bounds)
    {
    }
    comm_loop(const comm_loop&) = delete;
    comm_loop& operator=(const comm_loop&) = delete;

    // Shutdown order: no new client first, then every connection in accept
    // order; the event loop goes last, with the handlers still queued in it.
    ~comm_loop()
    {
        m_listener.reset();
        for (auto& record : m_connections)
            close_record(record);
        m_connections.clear();
        m_closer.reset();   // waits until every connection has ended
    }

    std::error_code listen(const std::string& path)
    {
        auto listener = impl_linux::uds_listener::make(
            m_io, path, current_peer_access_policy(),
            [this](std::shared_ptr<uds_channel>&& socket) { open_connection(std::move(socket)); });
        if (!listener)
            return listener.error();
        m_listener = std::move(*listener);
        return {};
    }

    // Returns only once stop() was called.
    void run()
    {
        const auto keep_running = asio::make_work_guard(m_io);
        for (;;) {
            try {
                m_io.run();
                return;
            } catch (const std::exception& e) {
                // The socket still listens: carry on serving.
                BRUMO_LOG(spdlog::level::err, k_log, "Failed to start the tcp_server. Exception: {}", e.what());
            }
        }
    }

    void stop() noexcept { m_io.stop(); }

private:
    struct connection_record {
        std::shared_ptr<uds_channel> socket;
        std::shared_ptr<server_connection> connection;
    };

    void open_connection(std::shared_ptr<uds_channel>&& socket) noexcept
    {
        try {
            // The listener let only readable credentials in.
            const auto peer = read_peer_credentials(socket->socket().native_handle());
            if (!peer)
                throw std::system_error(peer.error(), "Failed to read the client's credentials");
            // Before anything is made for it; dropping the socket closes it,
            // which the client sees as the service's refusal.
            if (refuse_past_bounds(*peer))
                return;
            auto connection = server_connection::create(m_service_name, m_functions, m_executor, peer->uid);
            m_connections.push_back({socket, connection});
            socket->start_receive([this, weak = std::weak_ptr<server_connection>(connection)](
                                      std::error_code ec, std::span<const std::byte> bytes) {
                return receive_packet(weak, ec, bytes);
            });
            const auto announce =
                ipc_rpc::impl::build_service_announce(connection->send_channel_name(),
                                                      connection->receive_channel_name());
            if (!announce)
                throw std::system_error(std::make_error_code(std::errc::filename_too_long),
                                        "Failed to send first packet");
            if (const auto ec = socket->send(*announce); ec)
                throw std::system_error(ec, "Failed to send first packet");
            // From an executor thread: the record belongs to this thread.
            connection->on_answer_overflow([this, weak = std::weak_ptr<server_connection>(connection)] {
                asio::post(m_io, [this, weak] { notify_close_connection(weak); });
            });
            connection->on_shared_memory_broken([this, weak = std::weak_ptr<server_connection>(connection)] {
                asio::post(m_io, [this, weak] { notify_close_connection(weak); });
            });
            connection->start();
        } catch (const std::exception& e) {
            // A record already listed stays: its socket is read, so the
            // client's hang-up removes it.
            BRUMO_LOG(spdlog::level::err, k_log, "Failed to create client-connection. Exception: '{}'.", e.what());
        }
    }

    // True, with one warning, when the peer's user or the service is at its
    // bound.
    bool refuse_past_bounds(const peer_credentials& peer) const
    {
        const auto held = static_cast<std::size_t>(
            std::count_if(m_connections.begin(), m_connections.end(),
                          [&](const connection_record& r) { return r.connection->peer_user() == peer.uid; }));
        if (held >= m_bounds.per_user) {
            BRUMO_LOG(spdlog::level::warn, k_log,
                      "Refused a connection of user '{}' (uid {}, pid {}): it holds {} connections already, the "
                      "most one user may hold.",
                      user_name(peer.uid), peer.uid, peer.pid, m_bounds.per_user);
            return true;
        }
        if (m_connections.size() >= m_bounds.total) {
            BRUMO_LOG(spdlog::level::warn, k_log,
                      "Refused a connection of user '{}' (uid {}, pid {}): the service serves {} connections "
                      "already, the most it serves at once.",
                      user_name(peer.uid), peer.uid, peer.pid, m_bounds.total);
            return true;
        }
        return false;
    }

    bool receive_packet(const std::weak_ptr<server_connection>& weak, std::error_code ec,
                         std::span<const std::byte> bytes)
    {
        const auto connection = weak.lock();
        if (!connection)
            return false;
        if (ec == std::errc::connection_aborted) {
            // Not here: closing erases the record, and with it the socket
            // whose read is being handled.
            asio::post(m_io, [this, weak] { notify_close_connection(weak); });
            return false;
        }
        if (ec) {
            BRUMO_LOG(spdlog::level::err, k_log, "Packet-receive, error-code:{}", error_text(ec));
            return true;
        }
        if (bytes.size() < ipc_rpc::impl::k_header_size) {
            BRUMO_LOG(spdlog::level::err, k_log, "{} failed with: Packet too small ({} bytes)", "receive_packet",
                      bytes.size());
            return true;
        }
        if (static_cast<std::uint8_t>(bytes[0]) == static_cast<std::uint8_t>(ipc_rpc::impl::rpc_packet_type::client_announce))
            parse_client_announce_packet(*connection, bytes);
        return true;
    }

    static void parse_client_announce_packet(server_connection& connection, std::span<const std::byte> bytes)
    {
        std::string name;
        if (bytes.size() >= ipc_rpc::impl::k_client_announce_size)
            name = ipc_rpc::impl::read_name_field(
                bytes.subspan(ipc_rpc::impl::k_announce_name_offset, ipc_rpc::impl::k_announce_name_field));
        else
            BRUMO_LOG(spdlog::level::err, k_log, "Failed to find call header.");
        // Other threads read the name for their log lines: it is set once.
        if (!connection.set_name(name)) {
            BRUMO_LOG(spdlog::level::warn, k_log, "Client '{}' announced itself again as '{}'; the first name stays.",
                      gds_helper::log::escaped(connection.name()), gds_helper::log::escaped(name));
            return;
        }
        BRUMO_LOG(spdlog::level::info, k_log, "Client '{}' connected.", gds_helper::log::escaped(name));
    }

    void notify_close_connection(const std::weak_ptr<server_connection>& weak)
    {
        const auto connection = weak.lock();
        const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                     [&](const connection_record& r) { return r.connection == connection; });
        if (!connection || it == m_connections.end())
            return;   // already removed
        close_record(*it);
        m_connections.erase(it);
        // Closing writes the channels' pages: a shrunk one is found by now.
        if (connection->shared_memory_broken())
            warn_broken(*connection);
        BRUMO_LOG(spdlog::level::info, k_log, "Client '{}' disconnected.", gds_helper::log::escaped(connection->name()));
    }

    static void warn_broken(const server_connection& connection)
    {
        const auto uid = connection.peer_user();
        BRUMO_LOG(spdlog::level::warn, k_log,
                  "Client '{}' of user '{}' (uid {}) shrank the shared memory of its connection; the connection "
                  "is dropped.",
                  gds_helper::log::escaped(connection.name()), uid ? user_name(*uid) : std::string("?"),
                  uid ? static_cast<long long>(*uid) : -1LL);
    }

    // Channels first, so both processes' threads wake up; then the socket,
    // whose end tells the client to give up its waiting calls; then, off
    // this thread, the receive threads and the calls still running here: a
    // long method must not keep new clients from being served.
    void close_record(connection_record& record)
    {
        record.connection->close_channels();
        record.socket->shutdown();
        m_closer->close_later(record.connection);
    }

    const ipc_rpc::impl::object_function_table_root& m_functions;
    executor_thread_pool_interface& m_executor;
    const std::string m_service_name;
    const connection_bounds m_bounds;
    asio::io_context m_io;                                   // first: destroyed after the sockets
    std::unique_ptr<impl_linux::uds_listener> m_listener;
    std::vector<connection_record> m_connections;            // in accept order
    std::unique_ptr<impl::connection_closer> m_closer = std::make_unique<impl::connection_closer>();
};

std::unique_ptr<service_instance> service_instance::create(connection_bounds bounds)
{
    return std::make_unique<service_instance>(private_tag{}, bounds);
}

service_instance::service_instance(private_tag, connection_bounds bounds)
    : m_pool("srv-exec-", k_executor_threads), m_bounds(bounds)
{
}

service_instance::~service_instance()
{
    // The pool member outlives this: every connection is gone before its
    // threads stop, so no call reaches a stopped pool.
    if (m_comm_thread.joinable()) {
        m_comm_thread.request_stop();
        m_comm_thread.join();
    }
}

std::error_code service_instance::start(const service_id& id, ipc_rpc::impl::object_function_table_root table,
                                        bool flag)
{
    if (m_comm_thread.joinable())
        return std::make_error_code(std::errc::device_or_resource_busy);
    m_table = std::move(table);
    m_flag = flag;
    m_socket_path = id.socket_path;
    m_service_name = id.service_name;

    std::promise<std::error_code> started;
    auto result = started.get_future();
    m_comm_thread = std::jthread([this, path = id.socket_path, name = id.service_name,
                                  started = std::move(started)](std::stop_token stop) mutable {
        comm_thread_main(std::move(stop), std::move(path), std::move(name), std::move(started));
    });
    const std::error_code ec = result.get();
    if (ec) {
        m_comm_thread.request_stop();
        m_comm_thread.join();
    }
    return ec;
}

void service_instance::comm_thread_main(std::stop_token stop, std::string path, std::string name,
                                         std::promise<std::error_code> started) noexcept
{
    gds_helper::set_thread_name("srv-acceptor");
    bool reported = false;
    try {
        comm_loop loop(m_table, m_pool, std::move(name), m_bounds);
        const std::stop_callback on_stop(stop, [&loop] { loop.stop(); });
        const auto ec = loop.listen(path);
        started.set_value(ec);
        reported = true;
        if (ec)
            return;
        loop.run();
    } catch (const std::system_error& e) {
        BRUMO_LOG(spdlog::level::err, k_log, "Failed to start the tcp_server. Exception: {}", e.what());
        if (!reported)
            started.set_value(e.code());
    } catch (const std::exception& e) {
        BRUMO_LOG(spdlog::level::err, k_log, "Failed to start the tcp_server. Exception: {}", e.what());
        if (!reported)
            started.set_value(std::make_error_code(std::errc::not_enough_memory));
    }
}

} // namespace ipc_rpc::server::service

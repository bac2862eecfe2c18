#include "ipc_rpc/client/rpc_client.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>

#include <unistd.h>

#include "gds_helper/log.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"
#include "ipc_rpc/client/server_credentials.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/impl/connection_end.h"
#include "ipc_rpc/impl/error_text.h"
#include "ipc_rpc/impl/executor_thread_pool.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/impl/shared_memory_impl.h"
#include "ipc_rpc/linux/unix_domain_socket_connection.h"

namespace ipc_rpc::client {
namespace {

using ipc_rpc::impl::error_text;
using impl_linux::uds_channel;

constexpr int k_log = gds_helper::log::k_category_default;

using connect_result = std::expected<std::shared_ptr<rpc_connection_client>, std::error_code>;

} // namespace

// The client's connection object: calls go to the service's objects; the
// notification ids belong to the service alone. Outside the anonymous
// namespace: client_private_instance, which has linkage, holds one.
class client_connection final : public ipc_rpc::impl::connection_end,
                                public std::enable_shared_from_this<client_connection> {
public:
    client_connection(std::string name, std::shared_ptr<ipc_rpc::impl::shared_memory_impl> send,
                      std::shared_ptr<ipc_rpc::impl::shared_memory_impl> receive,
                      const ipc_rpc::impl::object_function_table_root& functions,
                      executor_thread_pool_interface& executor)
        : connection_end(std::move(send), std::move(receive), functions, executor, "clt-ipc-send")
    {
        set_name(std::move(name));
    }

    void start(const std::function<void(unsigned long)>& callback)
    {
        notification_callback forward;
        if (callback)
            forward = [callback](std::uint64_t id) { callback(static_cast<unsigned long>(id)); };
        connection_end::start(weak_from_this(), "clt-ipc-recv", forward);
    }

    std::optional<std::uint64_t> allocate_notification_id() override { return std::nullopt; }
    void release_notification_id(std::uint64_t) override {}
    bool send_notification(std::uint64_t) override { return false; }
};

// Owns the comm thread and, once connected, the connection object. The
// owner's thread touches the members only while no comm thread runs; the
// two threads share only the start data (its promise) and the stop token.
class client_instance::client_private_instance {
public:
    client_private_instance() = default;
    client_private_instance(const client_private_instance&) = delete;
    client_private_instance& operator=(const client_private_instance&) = delete;
    ~client_private_instance() { stop_comm_thread(); }

    connect_result connect(std::string_view client_name, const service_id& id,
                           ipc_rpc::impl::object_function_table_root functions,
                           std::shared_ptr<executor_thread_pool_interface> pool,
                           std::function<void(unsigned long)> notification_callback)
    {
        // The earlier connection uses the earlier pool until it is closed.
        stop_comm_thread();
        // One deadline for the wait here and every step of the comm thread
        // that may block: a comm thread that gets going late must not wait
        // a whole bound of its own, which the stop below would wait for.
        const auto deadline = std::chrono::steady_clock::now() + k_connect_timeout;
        m_socket_error = {};
        m_pool = pool ? std::move(pool)
                      : std::make_shared<ipc_rpc::impl::executor_thread_pool>("clt-exec-", k_default_executor_threads);
        auto data = std::make_shared<init_data>(std::string(client_name), id, std::move(functions),
                                                std::move(notification_callback), deadline);
        auto result = data->result.get_future();
        m_comm_thread =
            std::jthread([this, data](std::stop_token stop) { comm_thread_main(std::move(stop), *data); });

        if (result.wait_until(deadline) != std::future_status::ready) {
            stop_comm_thread();
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        auto connection = result.get();
        if (!connection) {
            stop_comm_thread();
            m_socket_error = data->socket_error;   // the comm thread has ended
        }
        return connection;
    }

    std::error_code socket_error() const noexcept { return m_socket_error; }

private:
    // What connect hands the comm thread. The promise is set at most once,
    // by the comm thread.
    struct init_data {
        init_data(std::string name, service_id service, ipc_rpc::impl::object_function_table_root table,
                  std::function<void(unsigned long)> notify, std::chrono::steady_clock::time_point until)
            : client_name(std::move(name)), id(std::move(service)), functions(std::move(table)),
              notification_callback(std::move(notify)), deadline(until)
        {
        }

        void set_result(connect_result value)
        {
            if (result_set)
                return;
            result_set = true;
            result.set_value(std::move(value));
        }

        const std::string client_name;
        const service_id id;
        const ipc_rpc::impl::object_function_table_root functions;
        const std::function<void(unsigned long)> notification_callback;
        const std::chrono::steady_clock::time_point deadline;   // of the connect as a whole
        std::promise<connect_result> result;
        bool result_set = false;
        bool bytes_received = false;   // on the socket, before the service announce
        std::error_code socket_error;  // of the socket's connect
    };

    void stop_comm_thread()
    {
        if (!m_comm_thread.joinable())
            return;
        m_comm_thread.request_stop();
        m_comm_thread.join();
    }

    void comm_thread_main(std::stop_token stop, init_data& data) noexcept
    {
        gds_helper::unblock_sigbus();
        gds_helper::set_thread_name("clt-ipccon");
        try {
            run_connection(stop, data);
        } catch (const std::exception& e) {
            BRUMO_LOG(spdlog::level::err, k_log, "Connection to the service failed: {}", e.what());
            data.set_result(std::unexpected(std::make_error_code(std::errc::not_enough_memory)));
        }
        // The service hung up before it sent an acceptable announce: the same
        // outcome as an announce that never comes, only known sooner.
        data.set_result(std::unexpected(std::make_error_code(std::errc::timed_out)));
        close_connection();
    }

    void run_connection(const std::stop_token& stop, init_data& data)
    {
        asio::io_context io;
        const auto socket = std::make_shared<uds_channel>(io);
        const std::stop_callback on_stop(stop, [&io] { io.stop(); });
        socket->async_connect(data.id.socket_path, data.deadline, [&](std::error_code ec) {
            if (ec) {
                BRUMO_LOG(spdlog::level::err, k_log, "Failed to connect to Unix-Domain-Socket at id={}. Error: {}",
                          data.id.socket_path, error_text(ec));
                data.socket_error = ec;
                data.set_result(std::unexpected(ec));
                return;
            }
            if (const auto refused = check_server(data.id.socket_path, *socket)) {
                data.set_result(std::unexpected(refused));
                io.stop();
                return;
            }
            socket->start_receive([&](std::error_code read_ec, std::span<const std::byte> bytes) {
                return receive_tcp_packet(io, *socket, data, read_ec, bytes);
            });
        });
        io.run();
        socket->shutdown();
    }

    // Before anything read from the socket is trusted: the channels it names
    // would carry every call of this process.
    static std::error_code check_server(const std::string& path, uds_channel& socket)
    {
        const auto user = server_user(socket.socket().native_handle());
        if (!user) {
            BRUMO_LOG(spdlog::level::err, k_log, "Failed to read who serves the socket at id={}. Error: {}", path,
                      error_text(user.error()));
            return user.error();
        }
        if (!is_trusted_server_user(*user, ::geteuid())) {
            BRUMO_LOG(spdlog::level::err, k_log,
                      "Refused the service at id={}: it runs as user {}, neither root nor this process's user {}.",
                      path, *user, ::geteuid());
            return std::make_error_code(std::errc::permission_denied);
        }
        return {};
    }

    // Each read is one whole packet; only a service announce is expected.
    bool receive_tcp_packet(asio::io_context& io, uds_channel& socket, init_data& data, std::error_code ec,
                             std::span<const std::byte> bytes)
    {
        if (ec == std::errc::connection_aborted) {
            // Hung up before a single byte: the service refused this client
            // (not one of its users, or past its connection bounds).
            if (!data.bytes_received)
                data.set_result(std::unexpected(std::make_error_code(std::errc::connection_refused)));
            io.stop();   // the service has gone: nothing is logged for that
            return false;
        }
        data.bytes_received = data.bytes_received || !bytes.empty();
        if (ec) {
            BRUMO_LOG(spdlog::level::err, k_log, "Packet-receive, error-code: {}", error_text(ec));
            return true;
        }
        const auto header = ipc_rpc::impl::read_header(bytes);
        if (!header) {
            BRUMO_LOG(spdlog::level::err, k_log, "Packet too small: {}", bytes.size());
            return true;
        }
        if (header->packet_size > bytes.size()) {
            BRUMO_LOG(spdlog::level::err, k_log, "Invalid packet size of {} specified for packet of {}B",
                      header->packet_size, bytes.size());
            return true;
        }
        if (header->type() != static_cast<std::uint32_t>(ipc_rpc::impl::rpc_packet_type::service_announce)) {
            BRUMO_LOG(spdlog::level::err, k_log, "Invalid packet received on tcp channel.");
            return true;
        }
        if (header->packet_size < ipc_rpc::impl::k_service_announce_size) {
            BRUMO_LOG(spdlog::level::err, k_log, "Packet too small: {}", header->packet_size);
            return true;
        }
        parse_service_announce(socket, data, bytes);
        return true;
    }

    void parse_service_announce(uds_channel& socket, init_data& data, std::span<const std::byte> packet)
    {
        if (m_connection || data.result_set) {
            // A second connection would orphan the first one's channels.
            BRUMO_LOG(spdlog::level::err, k_log, "Service announce received again; it is ignored.");
            return;
        }
        using namespace ipc_rpc::impl;
        const std::string to_client = read_name_field(packet.subspan(k_announce_name_offset, k_announce_name_field));
        const std::string from_client =
            read_name_field(packet.subspan(k_announce_second_name_offset, k_announce_name_field));
        BRUMO_LOG(spdlog::level::trace, k_log, "Service shared memory object name base: from_client={}, to_client={}",
                  from_client, to_client);

        // A lost announce shows on the service's side only as a nameless
        // client; the connection works without it.
        (void)socket.send(build_client_announce(data.client_name));

        try {
            auto send = shared_memory_impl::open(from_client);
            auto receive = shared_memory_impl::open(to_client);
            auto connection = std::make_shared<client_connection>(data.client_name, std::move(send),
                                                                  std::move(receive), data.functions, *m_pool);
            connection->start(data.notification_callback);
            m_connection = connection;
            data.set_result(std::shared_ptr<rpc_connection_client>(std::move(connection)));
        } catch (const std::system_error& e) {
            data.set_result(std::unexpected(e.code()));
        }
    }

    // Calls still waiting end with rpc_error::connection_closed; the connection object
    // lives on as long as a call holds it, closed.
    void close_connection()
    {
        if (!m_connection)
            return;
        m_connection->close();
        m_connection.reset();
    }

    // Destroyed in reverse: the thread is joined first, then the pool and
    // the connection are let go.
    std::shared_ptr<client_connection> m_connection;
    std::shared_ptr<executor_thread_pool_interface> m_pool;
    std::jthread m_comm_thread;
    std::error_code m_socket_error;
};

client_instance::client_instance() : m_private(std::make_unique<client_private_instance>()) {}

client_instance::~client_instance() = default;

std::expected<std::shared_ptr<rpc_connection_client>, std::error_code> client_instance::connect(
    std::string_view client_name, const service_id& id, ipc_rpc::impl::object_function_table_root functions,
    std::function<void(unsigned long)> notification_callback, std::shared_ptr<executor_thread_pool_interface> pool)
{
    return m_private->connect(client_name, id, std::move(functions), std::move(pool),
                              std::move(notification_callback));
}

std::error_code client_instance::socket_error() const noexcept
{
    return m_private->socket_error();
}

} // namespace ipc_rpc::client

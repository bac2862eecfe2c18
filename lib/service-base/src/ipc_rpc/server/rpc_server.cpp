#include "ipc_rpc/server/rpc_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/throttled_lines.h"
#include "gds_helper/thread_name.h"
#include "gds_helper/user_name.h"
#include "ipc_rpc/impl/announce_packet.h"
#include "ipc_rpc/impl/error_text.h"
#include "ipc_rpc/impl/rpc_packet.h"
#include "ipc_rpc/linux/unix_domain_socket_connection.h"
#include "ipc_rpc/server/impl/connection_closer.h"
#include "ipc_rpc/server/impl/server_connection.h"
#include "ipc_rpc/server/impl/throttled_log.h"
#include "ipc_rpc/server/impl/user_turns.h"
#include "ipc_rpc/server/linux/unix_domain_socket_listener.h"
#include "ipc_rpc/server/peer_access.h"

namespace ipc_rpc::server::service {
namespace {

using ipc_rpc::impl::error_text;
using impl::server_connection;
using impl_linux::uds_channel;

constexpr int k_log = gds_helper::log::k_category_default;

// The lines clients cause at will on the connections' own threads are held
// to the same rate as those of the socket.
static_assert(service_instance::k_log_interval == gds_helper::log::throttled_lines::k_interval);

using gds_helper::log::user_name;

// The lines a client can cause at will, each held to a rate per user.
enum class client_line : unsigned {
    refused_per_user,
    refused_past_total,
    refused_at_maximum,
    not_created,
    receive_failed,
    packet_too_small,
    announce_too_small,
    announced_again,
    connected,
    disconnected,
    broke_shared_memory,
};

// A user starting its consumers one after another shows each; a loop does not.
constexpr std::size_t k_session_lines_per_interval = 16;
constexpr std::uint64_t k_no_user = ~std::uint64_t{0};   // a connection without a client user

impl::throttled_log::limiter::key line_key(client_line line, std::uint64_t user)
{
    return {static_cast<unsigned>(line), user};
}

// What a summary of a fault line counts.
const char* fault_text(client_line line) noexcept
{
    switch (line) {
    case client_line::not_created:
        return "failures to set up a connection";
    case client_line::receive_failed:
        return "failed socket reads";
    case client_line::packet_too_small:
        return "packets too small";
    case client_line::announce_too_small:
        return "announces too short for a name";
    case client_line::announced_again:
        return "repeated announces";
    case client_line::broke_shared_memory:
        return "connections dropped for shrunk shared memory";
    default:
        return "faults";
    }
}

std::uint64_t subject_of(const server_connection& connection)
{
    const auto user = connection.peer_user();
    return user ? std::uint64_t{*user} : k_no_user;
}

std::string user_text(std::uint64_t user)
{
    if (user == k_no_user)
        return "of unknown user";
    return fmt::format("of user '{}' (uid {})", user_name(static_cast<uid_t>(user)), user);
}

} // namespace

// Everything the comm thread owns: the event loop, the listening socket and
// the accepted connections. Lives on the comm thread's stack; stop() is the
// only member another thread calls.
class service_instance::comm_loop {
public:
    comm_loop(const ipc_rpc::impl::object_function_table_root& functions, executor_thread_pool_interface& executor,
              std::string service_name, connection_bounds bounds, std::chrono::steady_clock::duration log_interval)
        : m_functions(functions), m_executor(executor), m_service_name(std::move(service_name)), m_bounds(bounds),
          m_log_interval(log_interval),
          m_client_log(m_io, log_interval, [this](const auto& folded) { write_summary(folded); })
    {
    }
    comm_loop(const comm_loop&) = delete;
    comm_loop& operator=(const comm_loop&) = delete;

    // Shutdown order: no new client first, then every connection in accept
    // order; the event loop goes last, with the handlers still queued in it.
    ~comm_loop()
    {
        m_listener.reset();
        m_waiting.clear();
        for (auto& record : m_connections)
            close_record(record);
        m_connections.clear();
        m_closer.reset();   // waits until every connection has ended
    }

    std::error_code listen(const std::string& path)
    {
        auto listener = impl_linux::uds_listener::make(
            m_io, path, current_peer_access_policy(), m_log_interval,
            [this](std::shared_ptr<uds_channel>&& socket, const peer_credentials& peer) {
                admit_connection(std::move(socket), peer);
            });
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
        uid_t user = 0;
    };

    // A connection waiting for its set-up; it counts against the bounds.
    struct waiting_connection {
        std::shared_ptr<uds_channel> socket;
        uid_t user = 0;
    };

    // What a connection costs the service (its channels and threads) is
    // paid in turn per user, and not at all for a peer that hung up
    // before: whoever connects and hangs up in a loop makes only its own
    // connections wait, not those of every other user.
    void admit_connection(std::shared_ptr<uds_channel>&& socket, const peer_credentials& peer) noexcept
    {
        try {
            // Before anything is made for it; dropping the socket closes it,
            // which the client sees as the service's refusal.
            if (refuse_past_bounds(peer))
                return;
            if (socket->peer_hung_up()) {
                log_end_before_set_up(peer.uid);
                return;
            }
            m_waiting.push(peer.uid, {std::move(socket), peer.uid});
            schedule_set_up();
        } catch (const std::exception& e) {
            if (m_client_log.admit(line_key(client_line::not_created, peer.uid)))
                BRUMO_LOG(spdlog::level::err, k_log, "Failed to create client-connection {}. Exception: '{}'.",
                          user_text(peer.uid), e.what());
        }
    }

    // One set-up per turn of the loop, so that accepting goes on between them.
    void schedule_set_up()
    {
        if (m_set_up_scheduled)
            return;
        asio::post(m_io, [this] { set_up_next(); });
        m_set_up_scheduled = true;
    }

    void set_up_next()
    {
        m_set_up_scheduled = false;
        auto next = m_waiting.pop();
        if (!next)
            return;
        if (!m_waiting.empty())
            schedule_set_up();
        // It may have waited a while.
        if (next->socket->peer_hung_up()) {
            log_end_before_set_up(next->user);
            return;
        }
        set_up(std::move(next->socket), next->user);
    }

    // An end like that of a connection whose client never announced itself.
    void log_end_before_set_up(std::uint64_t subject)
    {
        if (m_client_log.admit(line_key(client_line::disconnected, subject), k_session_lines_per_interval))
            BRUMO_LOG(spdlog::level::info, k_log, "Client '' disconnected.");
    }

    void set_up(std::shared_ptr<uds_channel>&& socket, uid_t user) noexcept
    {
        const std::uint64_t subject = user;
        try {
            auto connection = server_connection::create(m_service_name, m_functions, m_executor, user);
            m_connections.push_back({socket, connection, user});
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
            // client's hang-up removes it. A client that hangs up during its
            // set-up ends here.
            if (m_client_log.admit(line_key(client_line::not_created, subject)))
                BRUMO_LOG(spdlog::level::err, k_log, "Failed to create client-connection {}. Exception: '{}'.",
                          user_text(subject), e.what());
        }
    }

    enum class refusal { none, per_user, past_total, at_maximum };

    // Which bound a further connection of the user would pass. Past the
    // total, a user holding only a few is still served, up to the maximum:
    // the users who filled the total cannot lock the others out.
    // Connections waiting for their set-up count as held.
    refusal bound_passed(uid_t user, std::size_t& held) const noexcept
    {
        held = m_waiting.waiting(user)
               + static_cast<std::size_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                                        [&](const connection_record& r) { return r.user == user; }));
        if (held >= m_bounds.per_user)
            return refusal::per_user;
        if (served() >= m_bounds.maximum)
            return refusal::at_maximum;
        if (served() >= m_bounds.total && held >= m_bounds.per_user_past_total)
            return refusal::past_total;
        return refusal::none;
    }

    std::size_t served() const noexcept { return m_connections.size() + m_waiting.size(); }

    // True when the peer's user or the service is at a bound. The first
    // refusal of a user and bound is logged, later ones are counted into
    // one summary per interval: refused connects cost the service no more
    // than the clients spend on them.
    bool refuse_past_bounds(const peer_credentials& peer)
    {
        std::size_t held = 0;
        const auto passed = bound_passed(peer.uid, held);
        switch (passed) {
        case refusal::none:
            return false;
        case refusal::per_user:
            if (m_client_log.admit(line_key(client_line::refused_per_user, peer.uid)))
                BRUMO_LOG(spdlog::level::warn, k_log,
                          "Refused a connection of user '{}' (uid {}, pid {}): it holds {} connections already, the "
                          "most one user may hold.",
                          user_name(peer.uid), peer.uid, peer.pid, m_bounds.per_user);
            return true;
        case refusal::past_total:
            if (m_client_log.admit(line_key(client_line::refused_past_total, peer.uid)))
                BRUMO_LOG(spdlog::level::warn, k_log,
                          "Refused a connection of user '{}' (uid {}, pid {}): the service serves {} connections, "
                          "its total of {} or more, and the user holds {} already, the most one user may hold "
                          "past the total.",
                          user_name(peer.uid), peer.uid, peer.pid, served(), m_bounds.total, held);
            return true;
        case refusal::at_maximum:
            if (m_client_log.admit(line_key(client_line::refused_at_maximum, peer.uid)))
                BRUMO_LOG(spdlog::level::warn, k_log,
                          "Refused a connection of user '{}' (uid {}, pid {}): the service serves {} connections "
                          "already, the most it serves at once.",
                          user_name(peer.uid), peer.uid, peer.pid, m_bounds.maximum);
            return true;
        }
        return true;
    }

    // One line for the occurrences of an interval that were only counted.
    void write_summary(const impl::throttled_log::limiter::folded& folded) const
    {
        const auto seconds = std::chrono::duration<double>(folded.over).count();
        const auto who = user_text(folded.key.subject);
        switch (static_cast<client_line>(folded.key.kind)) {
        case client_line::refused_per_user:
            BRUMO_LOG(spdlog::level::warn, k_log,
                      "Refused {} more connections {} in the last {:.1f} s: it held {} connections, the most one "
                      "user may hold.",
                      folded.count, who, seconds, m_bounds.per_user);
            return;
        case client_line::refused_past_total:
            BRUMO_LOG(spdlog::level::warn, k_log,
                      "Refused {} more connections {} in the last {:.1f} s: the service served its total of {} or "
                      "more and the user held {} or more, the most one user may hold past the total.",
                      folded.count, who, seconds, m_bounds.total, m_bounds.per_user_past_total);
            return;
        case client_line::refused_at_maximum:
            BRUMO_LOG(spdlog::level::warn, k_log,
                      "Refused {} more connections {} in the last {:.1f} s: the service served {} connections, the "
                      "most it serves at once.",
                      folded.count, who, seconds, m_bounds.maximum);
            return;
        case client_line::connected:
        case client_line::disconnected:
            BRUMO_LOG(spdlog::level::info, k_log, "{} more clients {} {} in the last {:.1f} s.", folded.count, who,
                      static_cast<client_line>(folded.key.kind) == client_line::connected ? "connected" : "disconnected",
                      seconds);
            return;
        default:
            BRUMO_LOG(spdlog::level::err, k_log, "{} more {} {} in the last {:.1f} s were not logged one by one.",
                      folded.count, fault_text(static_cast<client_line>(folded.key.kind)), who, seconds);
            return;
        }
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
        const auto subject = subject_of(*connection);
        if (ec) {
            if (m_client_log.admit(line_key(client_line::receive_failed, subject)))
                BRUMO_LOG(spdlog::level::err, k_log, "Packet-receive {}, error-code:{}", user_text(subject),
                          error_text(ec));
            return true;
        }
        if (bytes.size() < ipc_rpc::impl::k_header_size) {
            if (m_client_log.admit(line_key(client_line::packet_too_small, subject)))
                BRUMO_LOG(spdlog::level::err, k_log, "{} failed with: Packet too small ({} bytes)", "receive_packet",
                          bytes.size());
            return true;
        }
        if (static_cast<std::uint8_t>(bytes[0]) == static_cast<std::uint8_t>(ipc_rpc::impl::rpc_packet_type::client_announce))
            parse_client_announce_packet(*connection, bytes);
        return true;
    }

    void parse_client_announce_packet(server_connection& connection, std::span<const std::byte> bytes)
    {
        const auto subject = subject_of(connection);
        std::string name;
        if (bytes.size() >= ipc_rpc::impl::k_client_announce_size)
            name = ipc_rpc::impl::read_name_field(
                bytes.subspan(ipc_rpc::impl::k_announce_name_offset, ipc_rpc::impl::k_announce_name_field));
        else if (m_client_log.admit(line_key(client_line::announce_too_small, subject)))
            BRUMO_LOG(spdlog::level::err, k_log, "Failed to find call header.");
        // Other threads read the name for their log lines: it is set once.
        if (!connection.set_name(name)) {
            if (m_client_log.admit(line_key(client_line::announced_again, subject)))
                BRUMO_LOG(spdlog::level::warn, k_log,
                          "Client '{}' announced itself again as '{}'; the first name stays.",
                          gds_helper::log::escaped(connection.name()), gds_helper::log::escaped(name));
            return;
        }
        if (m_client_log.admit(line_key(client_line::connected, subject), k_session_lines_per_interval))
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
        if (connection->shared_memory_broken() &&
            m_client_log.admit(line_key(client_line::broke_shared_memory, subject_of(*connection))))
            warn_broken(*connection);
        if (m_client_log.admit(line_key(client_line::disconnected, subject_of(*connection)),
                               k_session_lines_per_interval))
            BRUMO_LOG(spdlog::level::info, k_log, "Client '{}' disconnected.",
                      gds_helper::log::escaped(connection->name()));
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
    const std::chrono::steady_clock::duration m_log_interval;
    asio::io_context m_io;                                   // first: destroyed after the sockets
    impl::throttled_log m_client_log;                        // its last summaries go out after the connections'
    std::unique_ptr<impl_linux::uds_listener> m_listener;
    impl::user_turns<waiting_connection> m_waiting;          // accepted and admitted, not yet set up
    bool m_set_up_scheduled = false;
    std::vector<connection_record> m_connections;            // in accept order
    std::unique_ptr<impl::connection_closer> m_closer = std::make_unique<impl::connection_closer>();
};

std::unique_ptr<service_instance> service_instance::create(connection_bounds bounds,
                                                           std::chrono::milliseconds log_interval)
{
    return std::make_unique<service_instance>(private_tag{}, bounds, log_interval);
}

service_instance::service_instance(private_tag, connection_bounds bounds, std::chrono::milliseconds log_interval)
    : m_pool("srv-exec-", k_executor_threads), m_bounds(bounds), m_log_interval(log_interval)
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
    // No connection is left to add to the counts of their threads' lines.
    gds_helper::log::throttled_lines::process().flush();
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
    gds_helper::unblock_sigbus();
    gds_helper::set_thread_name("srv-acceptor");
    bool reported = false;
    try {
        comm_loop loop(m_table, m_pool, std::move(name), m_bounds, m_log_interval);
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

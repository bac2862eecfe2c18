#include "ipc_rpc/server/linux/unix_domain_socket_listener.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "gds_helper/log.h"
#include "gds_helper/planted_entry.h"
#include "gds_helper/shared_object_access.h"
#include "ipc_rpc/impl/error_text.h"

namespace ipc_rpc::impl_linux {
namespace {

using impl::error_text;

constexpr int k_log = gds_helper::log::k_category_default;
constexpr auto k_accept_retry_delay = std::chrono::milliseconds(100);

// Refusals a peer can cause as often as it connects; held to a rate.
enum class refusal_line : unsigned { unreadable, not_permitted };
constexpr std::uint64_t k_unknown_peer = ~std::uint64_t{0};

std::error_code last_error() noexcept
{
    return {errno, std::system_category()};
}

std::error_code address_in_use() noexcept
{
    return {EADDRINUSE, std::system_category()};
}

enum class probe_result { answered, refused, vanished, unknown };

// Connects to the socket at the path without blocking: a listener that
// accepts, or whose backlog is full, is a running service.
probe_result probe_socket(const std::string& path, std::error_code& detail)
{
    const auto probe = open_stream_socket(true);
    if (!probe) {
        detail = probe.error();
        return probe_result::unknown;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);   // length checked by make_socket_endpoint
    const int connected = ::connect(probe->get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    switch (connected == 0 ? 0 : errno) {
    case 0:
    case EAGAIN:
    case EINPROGRESS:
        return probe_result::answered;
    case ECONNREFUSED:
        return probe_result::refused;
    case ENOENT:
        return probe_result::vanished;
    default:
        detail = last_error();
        return probe_result::unknown;
    }
}

bool is_resource_shortage(const std::error_code& ec) noexcept
{
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system
           || ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

// The peer gave up while it waited in the backlog: nothing wrong with the socket.
bool is_peer_gone(const std::error_code& ec) noexcept
{
    return ec == std::errc::connection_aborted || ec == std::errc::protocol_error
           || ec == std::errc::interrupted;
}

} // namespace

std::expected<std::unique_ptr<uds_listener>, std::error_code> uds_listener::make(asio::io_context& io,
                                                                                  std::string path,
                                                                                  server::peer_access_policy policy,
                                                                                  std::chrono::steady_clock::duration log_interval,
                                                                                  accept_handler on_accept)
{
    auto listener = std::make_unique<uds_listener>(private_tag{}, io, std::move(path), policy, log_interval,
                                                   std::move(on_accept));
    if (const auto ec = listener->open_socket()) {
        BRUMO_LOG(spdlog::level::err, k_log, "Failed to start the tcp_server. Exception: {}", error_text(ec));
        return std::unexpected(ec);
    }
    listener->start_accept();
    return listener;
}

uds_listener::uds_listener(private_tag, asio::io_context& io, std::string path, server::peer_access_policy policy,
                           std::chrono::steady_clock::duration log_interval, accept_handler on_accept)
    : m_io(io), m_path(std::move(path)), m_policy(policy), m_on_accept(std::move(on_accept)), m_acceptor(io),
      m_retry_timer(io),
      m_refusal_log(io, log_interval, [this](const auto& folded) { write_summary(folded); })
{
}

uds_listener::~uds_listener()
{
    std::error_code ignored;
    m_retry_timer.cancel();
    m_acceptor.close(ignored);
    remove_socket_file();
}

std::error_code uds_listener::open_socket()
{
    const auto endpoint = make_socket_endpoint(m_path);
    if (!endpoint)
        return endpoint.error();
    // Non-blocking: a client that gives up between the wake-up and the
    // accept must not stall the comm thread.
    auto fd = open_stream_socket(true);
    if (!fd)
        return fd.error();
    std::error_code ec;
    m_acceptor.assign(endpoint->protocol(), fd->get(), ec);
    if (ec)
        return to_system_error(ec);   // still owned by fd, which closes it
    (void)fd->release();              // the acceptor owns it now
    if (ec = bind_path(); ec)
        return ec;
    // Before listen: no client can connect while the file still has the
    // access the umask gave it.
    if (ec = gds_helper::restrict_shared_access(m_path); ec) {
        BRUMO_LOG(spdlog::level::err, k_log, "Failed to restrict the access of the socket '{}': {}", m_path,
                  error_text(ec));
        return ec;
    }
    m_acceptor.listen(k_backlog, ec);
    return to_system_error(ec);
}

std::error_code uds_listener::bind_path()
{
    const auto endpoint = *make_socket_endpoint(m_path);
    std::error_code ec;
    m_acceptor.bind(endpoint, ec);
    ec = to_system_error(ec);
    if (ec == std::errc::address_in_use) {
        if (ec = clear_stale_path(); ec)
            return ec;
        m_acceptor.bind(endpoint, ec);   // exactly one more try
        ec = to_system_error(ec);
    }
    if (ec)
        return ec;
    struct stat st{};
    if (::lstat(m_path.c_str(), &st) != 0)
        return last_error();
    m_bound = true;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    return {};
}

std::error_code uds_listener::clear_stale_path()
{
    struct stat st{};
    if (::lstat(m_path.c_str(), &st) != 0)
        return errno == ENOENT ? std::error_code() : last_error();   // gone meanwhile: bind again
    // Whatever another user put here (a file, a directory, a link, even a
    // live listener) is no instance of this service.
    if (st.st_uid != ::geteuid())
        return gds_helper::remove_planted_entry(m_path, st.st_uid) ? address_in_use() : std::error_code();
    if (!S_ISSOCK(st.st_mode)) {
        BRUMO_LOG(spdlog::level::err, k_log,
                  "Failed to create server because '{}' exists and is not a socket. It is left as it is.", m_path);
        return address_in_use();
    }
    std::error_code detail;
    switch (probe_socket(m_path, detail)) {
    case probe_result::vanished:
        return {};
    case probe_result::answered:
        BRUMO_LOG(spdlog::level::err, k_log,
                  "Failed to create server because a service already answers on '{}'.", m_path);
        return address_in_use();
    case probe_result::unknown:
        BRUMO_LOG(spdlog::level::err, k_log,
                  "Failed to create server because it cannot tell whether a service answers on '{}': {}", m_path,
                  error_text(detail));
        return address_in_use();
    case probe_result::refused:
        break;
    }
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        BRUMO_LOG(spdlog::level::err, k_log,
                  "Failed to create server because the Unix domain socket for '{}' could not be unlinked. (Crash of "
                  "daemon? Delete the file by hand).)",
                  m_path);
        return address_in_use();
    }
    BRUMO_LOG(spdlog::level::info, k_log, "Removed the stale socket '{}' of an earlier run.", m_path);
    return {};
}

void uds_listener::start_accept()
{
    m_acceptor.async_wait(asio::socket_base::wait_read, [this](const std::error_code& ec) {
        if (ec)
            handle_accept_error(to_system_error(ec));
        else
            accept_one();
    });
}

// asio accepts without SOCK_CLOEXEC; a producer's process that starts
// another program would hand it the connection, and the service would not
// see the client leave.
void uds_listener::accept_one()
{
    gds_helper::unique_fd fd(::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
        const std::error_code ec = last_error();
        if (ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block
            || is_peer_gone(ec)) {
            start_accept();
            return;
        }
        handle_accept_error(ec);
        return;
    }
    m_accept_failing = false;
    auto channel = std::make_shared<uds_channel>(m_io);
    if (const auto ec = channel->adopt(std::move(fd)); ec)
        BRUMO_LOG(spdlog::level::err, k_log, "Failed to handle accept operation: {}", error_text(ec));
    else
        admit(std::move(channel));
    start_accept();
}

void uds_listener::handle_accept_error(const std::error_code& ec)
{
    if (ec == std::errc::operation_canceled)
        return;   // the listener is closing
    if (!m_accept_failing)
        BRUMO_LOG(spdlog::level::err, k_log, "Failed to handle accept operation: {}", error_text(ec));
    m_accept_failing = true;
    if (!is_resource_shortage(ec))
        return;   // no way to recover: the server accepts no further clients
    // Out of descriptors or memory: the clients waiting in the backlog get
    // their turn once some are free again.
    m_retry_timer.expires_after(k_accept_retry_delay);
    m_retry_timer.async_wait([this](const std::error_code& timer_ec) {
        if (!timer_ec)
            start_accept();
    });
}

void uds_listener::admit(std::shared_ptr<uds_channel>&& channel)
{
    const auto credentials = server::read_peer_credentials(channel->socket().native_handle());
    if (!credentials) {
        if (m_refusal_log.admit({static_cast<unsigned>(refusal_line::unreadable), k_unknown_peer}))
            BRUMO_LOG(spdlog::level::warn, k_log, "Refused a client whose credentials cannot be read: {}",
                      error_text(credentials.error()));
        return;   // dropping the channel closes the socket
    }
    if (!server::is_peer_allowed(*credentials, m_policy)) {
        if (m_refusal_log.admit({static_cast<unsigned>(refusal_line::not_permitted), credentials->uid}))
            BRUMO_LOG(spdlog::level::warn, k_log,
                      "Refused client pid={} uid={} gid={}: only root, user {} and members of group {} may connect.",
                      credentials->pid, credentials->uid, credentials->gid, m_policy.service_user,
                      m_policy.shared_group);
        return;
    }
    m_on_accept(std::move(channel), *credentials);
}

void uds_listener::write_summary(const server::impl::throttled_log::limiter::folded& folded) const
{
    const auto seconds = std::chrono::duration<double>(folded.over).count();
    if (folded.key.kind == static_cast<unsigned>(refusal_line::unreadable)) {
        BRUMO_LOG(spdlog::level::warn, k_log,
                  "Refused {} more clients whose credentials cannot be read in the last {:.1f} s.", folded.count,
                  seconds);
        return;
    }
    BRUMO_LOG(spdlog::level::warn, k_log,
              "Refused {} more clients of uid={} in the last {:.1f} s: only root, user {} and members of group {} "
              "may connect.",
              folded.count, folded.key.subject, seconds, m_policy.service_user, m_policy.shared_group);
}

void uds_listener::remove_socket_file() noexcept
{
    if (!m_bound)
        return;
    struct stat st{};
    if (::lstat(m_path.c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode)
        return;   // removed or replaced by someone else: not ours to remove
    ::unlink(m_path.c_str());
}

} // namespace ipc_rpc::impl_linux

#include "ipc_rpc/linux/unix_domain_socket_connection.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

namespace ipc_rpc::impl_linux {
namespace {

std::error_code last_error() noexcept
{
    return {errno, std::system_category()};
}

// Errors after which the socket delivers nothing any more. Reading again
// would only fail again at once, for ever.
bool ends_stream(const std::error_code& ec) noexcept
{
    return ec == asio::error::eof || ec == std::errc::connection_reset || ec == std::errc::connection_aborted
           || ec == std::errc::broken_pipe || ec == std::errc::not_connected
           || ec == std::errc::bad_file_descriptor || ec == std::errc::operation_canceled
           || ec == std::error_code(ESHUTDOWN, std::system_category());
}

// A connect to a full backlog waits for room in the kernel, queued with the
// other connects waiting there, each taking its turn as the service
// accepts; a non-blocking one would fail at once (EAGAIN) and could only
// try again, behind whoever connects in a loop. A send time-out bounds the
// wait; the socket drops it again once connected.
std::error_code connect_in_turn(int fd, const asio::local::stream_protocol::endpoint& endpoint,
                                std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::make_error_code(std::errc::timed_out);   // a time-out of zero would wait for ever
        const timeval wait{static_cast<time_t>(left.count() / 1000000),
                           static_cast<suseconds_t>(left.count() % 1000000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) != 0)
            return last_error();
        if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
            break;
        if (errno == EINTR)
            continue;   // still unconnected: wait on
        if (errno == EAGAIN)
            return std::make_error_code(std::errc::timed_out);   // still full when the time was up
        return last_error();
    }
    const timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    return {};
}

} // namespace

std::error_code to_system_error(const std::error_code& ec) noexcept
{
    if (ec && ec.category() == asio::error::get_system_category())
        return {ec.value(), std::system_category()};
    return ec;
}

std::expected<asio::local::stream_protocol::endpoint, std::error_code> make_socket_endpoint(std::string_view path)
{
    if (path.size() > k_max_socket_path)
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return asio::local::stream_protocol::endpoint(path);
}

uds_channel::uds_channel(asio::io_context& io) : m_socket(io) {}

std::expected<gds_helper::unique_fd, std::error_code> open_stream_socket(bool non_blocking)
{
    gds_helper::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0));
    if (!fd)
        return std::unexpected(last_error());
    return fd;
}

void uds_channel::async_connect(std::string_view path, std::chrono::steady_clock::time_point deadline,
                                std::function<void(std::error_code)> done)
{
    const auto endpoint = make_socket_endpoint(path);
    std::error_code ec = endpoint ? std::error_code() : endpoint.error();
    if (!ec) {
        if (auto fd = open_stream_socket(); !fd)
            ec = fd.error();
        else if (ec = connect_in_turn(fd->get(), *endpoint, deadline); !ec)
            ec = adopt(std::move(*fd));
    }
    asio::post(m_socket.get_executor(), [done = std::move(done), ec] { done(ec); });
}

std::error_code uds_channel::adopt(gds_helper::unique_fd fd)
{
    std::error_code ec;
    m_socket.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec)
        return to_system_error(ec);   // fd still ours: closed on return
    (void)fd.release();               // the socket owns it now
    return {};
}

void uds_channel::start_receive(receive_function receive)
{
    m_receive = std::move(receive);
    m_failed_reads = 0;
    read_next();
}

void uds_channel::read_next()
{
    m_socket.async_read_some(asio::buffer(m_buffer.data(), m_buffer.size()),
                             [weak = weak_from_this()](const std::error_code& ec, std::size_t size) {
                                 if (const auto self = weak.lock())
                                     self->on_read(to_system_error(ec), size);
                             });
}

void uds_channel::on_read(std::error_code ec, std::size_t size)
{
    if (!m_receive)
        return;
    bool ended = false;
    if (ec) {
        ++m_failed_reads;
        ended = ends_stream(ec) || m_failed_reads >= k_max_failed_reads;
        if (ended)
            ec = std::make_error_code(std::errc::connection_aborted);
    } else {
        m_failed_reads = 0;
    }
    // The read's handler holds this channel alive while the function runs,
    // even when the function drops the channel's owner.
    const bool go_on = m_receive(ec, std::span<const std::byte>(m_buffer.data(), ec ? 0 : size));
    if (ended || !go_on) {
        m_receive = nullptr;
        return;
    }
    read_next();
}

std::error_code uds_channel::send(std::span<const std::byte> bytes, std::chrono::milliseconds stall_timeout)
{
    if (!m_socket.is_open())
        return std::make_error_code(std::errc::bad_file_descriptor);
    const int fd = m_socket.native_handle();
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return last_error();
        // The io_context keeps the socket non-blocking; wait for room here.
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(stall_timeout.count()));
        if (polled == 0)
            return std::make_error_code(std::errc::timed_out);
        if (polled < 0 && errno != EINTR)
            return last_error();
    }
    return {};
}

void uds_channel::shutdown() noexcept
{
    std::error_code ignored;
    m_socket.shutdown(asio::socket_base::shutdown_both, ignored);
}

bool uds_channel::peer_hung_up() noexcept
{
    if (!m_socket.is_open())
        return true;
    pollfd state{m_socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&state, 1, 0) != 1)
        return false;   // nothing to report, or no answer: set it up as usual
    return (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace ipc_rpc::impl_linux

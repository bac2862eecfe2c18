#pragma once
// One connected stream socket of the service's Unix-domain socket, at either
// end. It carries only the two announce packets of a connection, so each
// read is taken as one whole packet: there is no reassembly. Used only on
// the thread that runs its io_context; destroying it closes the socket.
// Its descriptor is close-on-exec: asio itself never asks for that.
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include "gds_helper/unique_fd.h"

namespace ipc_rpc::impl_linux {

// The longest path a socket address can hold with its terminating NUL.
inline constexpr std::size_t k_max_socket_path = 107;

// asio reports system errors in a category of its own, which compares equal
// to nothing of the standard library's and is unknown to the category
// registry; every error leaving this layer is in std::system_category().
std::error_code to_system_error(const std::error_code& ec) noexcept;

// A new Unix-domain stream socket, close-on-exec (and non-blocking when
// asked), that asio objects take over with assign().
std::expected<gds_helper::unique_fd, std::error_code> open_stream_socket(bool non_blocking = false);

// ENAMETOOLONG above 107 bytes; EINVAL for an empty path or one holding a
// NUL, which would name an abstract socket instead of a file.
std::expected<asio::local::stream_protocol::endpoint, std::error_code> make_socket_endpoint(std::string_view path);

class uds_channel : public std::enable_shared_from_this<uds_channel> {
public:
    // Called with each read's bytes or error; returns whether to read on.
    // The end of the stream, a reset and a socket closed under the read
    // arrive once as std::errc::connection_aborted, and reading then ends
    // whatever the function answers.
    using receive_function = std::function<bool(std::error_code, std::span<const std::byte>)>;

    static constexpr std::size_t k_receive_buffer_size = 4096;
    // Read errors in a row after which the socket counts as broken.
    static constexpr unsigned k_max_failed_reads = 16;

    explicit uds_channel(asio::io_context& io);
    uds_channel(const uds_channel&) = delete;
    uds_channel& operator=(const uds_channel&) = delete;

    asio::local::stream_protocol::socket& socket() noexcept { return m_socket; }

    // Connects. While the service's backlog is full, the connect waits for
    // room, in turn with the other connects waiting for it, until `deadline`
    // on the steady clock (std::errc::timed_out): whoever connects in a loop
    // does not keep it out. A deadline already passed makes no connect at
    // all. `done` runs on the io_context.
    void async_connect(std::string_view path, std::chrono::steady_clock::time_point deadline,
                       std::function<void(std::error_code)> done);

    // Takes over an accepted socket (closed on failure).
    std::error_code adopt(gds_helper::unique_fd fd);

    // Reads run until the function answers false or the stream ends. A
    // pending read holds only a weak reference: destroying the channel ends it.
    void start_receive(receive_function receive);

    // Sends all bytes without raising SIGPIPE. While the socket buffer is
    // full it waits, at most `stall_timeout` each time (std::errc::timed_out).
    std::error_code send(std::span<const std::byte> bytes,
                         std::chrono::milliseconds stall_timeout = std::chrono::seconds(1));

    // Both directions; errors are of no interest at this point.
    void shutdown() noexcept;

    // True when the peer has closed its end or shut down its sending side
    // (or the socket failed): a peer that can send nothing more never
    // announces itself. Looks without waiting and without reading.
    bool peer_hung_up() noexcept;

private:
    void read_next();
    void on_read(std::error_code ec, std::size_t size);

    std::array<std::byte, k_receive_buffer_size> m_buffer{};   // before the socket: no read outlives it
    receive_function m_receive;
    unsigned m_failed_reads = 0;
    asio::local::stream_protocol::socket m_socket;
};

} // namespace ipc_rpc::impl_linux

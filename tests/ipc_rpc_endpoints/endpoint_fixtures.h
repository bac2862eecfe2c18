#pragma once
// Helpers of the endpoint tests: a private directory for socket paths, plain
// socket peers that speak the announce bytes by hand, a byte pipe between a
// parent and its forked child, the /dev/shm names a service made, and log
// capture and verdicts for forked children.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gds_helper/logger_table.h"
#include "ipc_rpc/impl/little_endian.h"
#include "ipc_rpc/service_id.h"
#include "support/category_log_capture.h"
#include "support/eventually.h"
#include "support/private_service.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::byte>;

inline bytes text_bytes(std::string_view text)
{
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return bytes(data, data + text.size());
}

inline std::string text_of(std::span<const std::byte> raw)
{
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Distinct bytes, so a piece copied to the wrong place shows.
inline bytes pattern(std::size_t size, unsigned seed = 1)
{
    bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::byte>((i * 31 + seed * 7 + i / 251) & 0xFF);
    return out;
}

using test_support::temp_dir;

inline std::string unique_service_name()
{
    return test_support::unique_service_name("bep");
}

inline ipc_rpc::service_id make_test_id(const temp_dir& dir, std::string name = unique_service_name())
{
    return test_support::private_service_id(dir, std::move(name));
}

// Segments and semaphores in /dev/shm whose names contain the text.
inline std::vector<std::string> shm_entries_with(std::string_view text)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find(text) != std::string::npos)
            found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

inline bool shm_exists(const std::string& full_name)
{
    return ::access(("/dev/shm" + full_name).c_str(), F_OK) == 0;
}

// One plain descriptor, closed with its owner.
class plain_fd {
public:
    explicit plain_fd(int fd = -1) noexcept : m_fd(fd) {}
    plain_fd(plain_fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    plain_fd& operator=(plain_fd&& other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~plain_fd() { reset(); }
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }

private:
    int m_fd;
};

inline sockaddr_un socket_address(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    return address;
}

// A stream socket at the peer's side. connect_to gives the errno on failure.
class raw_peer {
public:
    raw_peer() = default;
    explicit raw_peer(plain_fd fd) : m_fd(std::move(fd)) {}

    // A connect waits while the backlog is full, as long as the service
    // takes to accept, but not for ever: EAGAIN once a process's wait is over.
    int connect_to(const std::string& path)
    {
        m_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval bound{static_cast<time_t>(test_support::k_process_wait.count() / 1000), 0};
        ::setsockopt(m_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
        const auto address = socket_address(path);
        if (::connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            const int error = errno;
            m_fd.reset();
            return error;
        }
        return 0;
    }

    bool write_all(std::span<const std::byte> data)
    {
        while (!data.empty()) {
            const auto sent = ::send(m_fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data = data.subspan(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads until `count` bytes have arrived, the stream ends or the time
    // is up; returns what arrived.
    bytes read_bytes(std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            std::byte chunk[4096];
            if (!wait_readable_(deadline))
                break;
            const auto got = ::recv(m_fd.get(), chunk, std::min(sizeof(chunk), count - out.size()), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }

    // True when the other side closed its end (a read gives end of stream)
    // within the time; bytes arriving before that are dropped.
    bool sees_end(std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!wait_readable_(deadline))
                return false;
            std::byte chunk[4096];
            const auto got = ::recv(m_fd.get(), chunk, sizeof(chunk), 0);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
            if (got < 0)
                return false;
        }
    }

    void close() { m_fd.reset(); }
    int fd() const noexcept { return m_fd.get(); }

private:
    bool wait_readable_(std::chrono::steady_clock::time_point deadline) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{m_fd.get(), POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(left.count())) == 1;
    }

    plain_fd m_fd;
};

// A listening socket in place of the service, for the client's tests.
class raw_listener {
public:
    explicit raw_listener(const std::string& path, bool listen_too = true)
    {
        m_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = socket_address(path);
        m_bound = ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (m_bound && listen_too)
            m_bound = ::listen(m_fd.get(), 16) == 0;
    }
    bool ok() const noexcept { return m_bound; }

    // The next client, or an empty peer when none came in time.
    raw_peer accept_one(std::chrono::milliseconds timeout = 5s)
    {
        pollfd ready{m_fd.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
            return raw_peer();
        return raw_peer(plain_fd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }

    // Closes the socket and leaves its file behind, as a crashed process does.
    void abandon() { m_fd.reset(); }

private:
    plain_fd m_fd;
    bool m_bound = false;
};

// One direction of bytes between a parent and the child it forks; both keep
// both ends, so either may write or read.
class byte_pipe {
public:
    byte_pipe()
    {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            m_read.reset(fds[0]);
            m_write.reset(fds[1]);
        }
    }
    bool put(char c = '.') { return ::write(m_write.get(), &c, 1) == 1; }
    // The next byte, or nothing when none came in time. The byte comes from
    // the other process, hence its bound.
    std::optional<char> get(std::chrono::milliseconds timeout = test_support::k_process_wait)
    {
        pollfd ready{m_read.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char c = 0;
        if (::read(m_read.get(), &c, 1) != 1)
            return std::nullopt;
        return c;
    }

private:
    plain_fd m_read;
    plain_fd m_write;
};

using captured_logs = test_support::category_log_capture;

// A forked child's verdict: every failed check is printed and counted.
class child_checks {
public:
    bool expect(bool ok, std::string_view what)
    {
        if (!ok) {
            ++m_failures;
            std::fprintf(stderr, "child check failed: %.*s\n", static_cast<int>(what.size()), what.data());
        }
        return ok;
    }
    int verdict() const { return m_failures == 0 ? 0 : 1; }

private:
    int m_failures = 0;
};

// The service announce a test service sends, built by hand.
inline bytes announce_bytes(std::uint32_t word0, std::uint32_t size, std::string_view to_client,
                            std::string_view from_client, std::size_t length = 272)
{
    bytes out(length);
    ipc_rpc::impl::store_le(out.data(), word0);
    ipc_rpc::impl::store_le(out.data() + 4, size);
    std::copy_n(reinterpret_cast<const std::byte*>(to_client.data()), std::min<std::size_t>(to_client.size(), 128),
                out.begin() + 16);
    std::copy_n(reinterpret_cast<const std::byte*>(from_client.data()),
                std::min<std::size_t>(from_client.size(), 128), out.begin() + 144);
    return out;
}

// A client announce built by hand, `length` bytes long.
inline bytes client_announce_bytes(std::string_view name, std::size_t length = 144)
{
    bytes out(length);
    ipc_rpc::impl::store_le(out.data(), std::uint32_t{0x102});
    ipc_rpc::impl::store_le(out.data() + 4, static_cast<std::uint32_t>(length));
    std::copy_n(reinterpret_cast<const std::byte*>(name.data()),
                std::min<std::size_t>(name.size(), length > 16 ? length - 16 : 0), out.begin() + 16);
    return out;
}

} // namespace

namespace {

// Names of this process's threads, as system tools show them.
inline std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    return names;
}

inline std::size_t threads_named(std::string_view name)
{
    const auto names = thread_names();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// True once no thread of that name is left. A joined thread is still listed
// for a moment: the join returns as the thread lets go of its memory, before
// the kernel has removed it, and a loaded CPU can stretch that moment.
inline bool threads_gone(std::string_view name)
{
    return test_support::eventually([name] { return threads_named(name) == 0; });
}

} // namespace

namespace {

// Sockets and shared-memory segments of this process that a program it
// starts would inherit.
inline std::vector<std::string> inheritable_descriptors()
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd <= 2)
            continue;
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
        if (target.rfind("socket:", 0) != 0 && target.rfind("/dev/shm/", 0) != 0)
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            found.push_back(target);
    }
    return found;
}

} // namespace

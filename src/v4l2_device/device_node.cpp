#include "v4l2_device/device_node.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include "gds_helper/log.h"
#include "v4l2_device/driver_error.h"
#include "v4l2_device/log_category.h"

namespace v4l2drv {

namespace {

constexpr int k_repeats = 4;

bool is_transient(int err) noexcept
{
    return err == EINTR || err == EAGAIN || err == ETIMEDOUT;
}

// The node is non-blocking, so a dequeue answers EAGAIN whenever no buffer
// is done yet, as after a wake-up that found none. Asked again at once it
// would give the same answer; the caller waits for readiness instead.
bool is_no_buffer_yet(std::uint32_t request, int err) noexcept
{
    return request == VIDIOC_DQBUF && err == EAGAIN;
}

// Capped far beyond any real wait, so the deadline cannot overflow the clock.
std::chrono::microseconds to_duration(const timeval& tv) noexcept
{
    constexpr time_t k_max_seconds = 1'000'000'000;
    if (tv.tv_sec < 0 || tv.tv_usec < 0)
        return std::chrono::microseconds(0);
    return std::chrono::seconds(std::min(tv.tv_sec, k_max_seconds))
         + std::chrono::microseconds(std::min<suseconds_t>(tv.tv_usec, 999'999));
}

// Rounded up, so a wait never ends before its time-out, and capped to what
// poll takes; longer waits are made of several polls.
int to_poll_ms(std::chrono::steady_clock::duration remaining) noexcept
{
    if (remaining <= std::chrono::steady_clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

} // namespace

device_node::device_node(std::string path, const sys_io& io) : m_path(std::move(path)), m_io(io) {}

device_node::~device_node()
{
    std::lock_guard lock(m_mutex);
    close_locked();
}

std::expected<void, std::error_code> device_node::claim()
{
    std::lock_guard lock(m_mutex);
    if (m_fd.valid()) {
        BRUMO_LOG(spdlog::level::warn, k_category, "Device already claimed.");
        return std::unexpected(driver_error(driver_status::access_denied));
    }
    const int fd = m_io.open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        BRUMO_LOG(spdlog::level::err, k_category, "Unable to open device '{}': {}", m_path,
                  std::system_category().message(err));
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    m_fd.reset(fd);
    m_fd_value.store(fd, std::memory_order_release);
    return {};
}

std::expected<void, std::error_code> device_node::close()
{
    std::lock_guard lock(m_mutex);
    close_locked();
    return {};
}

void device_node::close_locked() noexcept
{
    if (!m_fd.valid())
        return;
    m_fd_value.store(-1, std::memory_order_release);
    // Through the table, so a simulated device sees its node closed.
    m_io.close(m_fd.release());
}

std::expected<std::int32_t, std::error_code> device_node::ioctl(std::uint32_t request, void* arg)
{
    std::lock_guard lock(m_mutex);
    if (!m_fd.valid()) {
        errno = EBADF;
        return std::unexpected(driver_error(driver_status::device_not_open));
    }
    int counter = k_repeats;
    for (;;) {
        const int rc = m_io.ioctl(m_fd.get(), request, arg);
        // errno means something only after a failure; a successful call may
        // leave a stale value behind.
        if (rc >= 0)
            return rc;
        const int err = errno;
        if (is_no_buffer_yet(request, err)) {
            errno = err;
            return std::unexpected(driver_error(driver_status::generic_error));
        }
        if (counter == 0)
            return give_up_locked(request, err);
        --counter;
        if (is_transient(err))
            continue;
        if (counter == 0)
            return give_up_locked(request, err);
        errno = err;
        return std::unexpected(driver_error(driver_status::generic_error));
    }
}

std::unexpected<std::error_code> device_node::give_up_locked(std::uint32_t request, int err)
{
    BRUMO_LOG(spdlog::level::err, k_category, "ioctl ({}) retried {} times - giving up: {})\n", request, k_repeats,
              std::system_category().message(err));
    errno = err;
    return std::unexpected(driver_error(driver_status::generic_error));
}

std::expected<std::int64_t, std::error_code> device_node::get_ctrl(std::uint32_t id)
{
    v4l2_control control{.id = id, .value = 0};
    if (auto result = ioctl(VIDIOC_G_CTRL, &control); !result)
        return std::unexpected(result.error());
    return static_cast<std::int64_t>(control.value);
}

std::expected<void, std::error_code> device_node::set_ctrl(std::uint32_t id, std::int32_t value)
{
    v4l2_control control{.id = id, .value = value};
    if (auto result = ioctl(VIDIOC_S_CTRL, &control); !result)
        return std::unexpected(result.error());
    return {};
}

std::expected<void, std::error_code> device_node::select(timeval* timeout)
{
    if (timeout == nullptr)
        return std::unexpected(driver_error(driver_status::invalid_parameter));
    const int fd = m_fd_value.load(std::memory_order_acquire);
    if (fd < 0)
        return std::unexpected(driver_error(driver_status::device_not_open));
    // poll rather than select: select cannot watch descriptors above
    // FD_SETSIZE, which a busy service reaches.
    const auto deadline = std::chrono::steady_clock::now() + to_duration(*timeout);
    for (;;) {
        const auto remaining = deadline - std::chrono::steady_clock::now();
        pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
        const int rc = m_io.poll(&watch, 1, to_poll_ms(remaining));
        const int err = errno;
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeout->tv_sec = static_cast<time_t>(left_us / 1000000);
        timeout->tv_usec = static_cast<suseconds_t>(left_us % 1000000);
        if (rc > 0)
            return {};
        if (rc == 0) {
            if (left_us == 0)
                return std::unexpected(driver_error(driver_status::timeout));
            continue;       // a long time-out waits in several polls
        }
        if (err == EINTR)
            continue;
        BRUMO_LOG(spdlog::level::err, k_category, "Error during select. errno: {} ({})", err,
                  std::system_category().message(err));
        return std::unexpected(driver_error(driver_status::not_implemented));
    }
}

std::expected<gds_helper::unique_mapping, std::error_code> device_node::mmap(void* addr, std::uint64_t length,
                                                                             int prot, int flags,
                                                                             std::uint64_t offset)
{
    const int fd = m_fd_value.load(std::memory_order_acquire);
    void* mapped = MAP_FAILED;
    if (fd >= 0 && length > 0 && length <= std::numeric_limits<std::size_t>::max()
        && offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        mapped = m_io.mmap(addr, static_cast<std::size_t>(length), prot, flags, fd, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) {
        BRUMO_LOG(spdlog::level::err, k_category, "Unable to mmap memory.");
        return std::unexpected(driver_error(driver_status::generic_error));
    }
    return gds_helper::unique_mapping(mapped, static_cast<std::size_t>(length), m_io.munmap);
}

// The structures these requests carry come from the kernel's own headers;
// the numbers are part of the kernel ABI and must never drift.
static_assert(VIDIOC_G_CTRL == 0xC008561B);
static_assert(VIDIOC_S_CTRL == 0xC008561C);

} // namespace v4l2drv

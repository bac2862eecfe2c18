#pragma once
// The one owner of a V4L2 device node's descriptor. Every V4L2 and uvcvideo
// request of the device layer goes through it, so that requests on one
// descriptor never interleave and a few transient failures become repeats.
// Thread-safe: claim, close and ioctl (with get_ctrl and set_ctrl) hold the
// node's mutex for their whole run; select and mmap take no lock, so a thread
// waiting for a frame never blocks control requests.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <system_error>

#include <sys/time.h>

#include "gds_helper/unique_fd.h"
#include "gds_helper/unique_mapping.h"
#include "v4l2_device/sys_io.h"

namespace v4l2drv {

class device_node {
public:
    // Opens nothing yet. The table must outlive the node.
    explicit device_node(std::string path, const sys_io& io = system_io());
    ~device_node();
    device_node(const device_node&) = delete;
    device_node& operator=(const device_node&) = delete;

    // Opens the path read-write, non-blocking. A claimed node answers
    // driver_status::access_denied and keeps its descriptor; a failed open answers the open's
    // errno and leaves the node unclaimed.
    std::expected<void, std::error_code> claim();
    // Closes the descriptor when there is one; always succeeds.
    std::expected<void, std::error_code> close();

    // Issues the request, repeating it after EINTR, EAGAIN and ETIMEDOUT (at
    // most five calls), except a dequeue's EAGAIN, which means no buffer is
    // done yet and is answered at once, unlogged. Failures answer
    // driver_status::generic_error with errno left as the last call set it;
    // an unclaimed node answers driver_status::device_not_open.
    std::expected<std::int32_t, std::error_code> ioctl(std::uint32_t request, void* arg);
    std::expected<std::int64_t, std::error_code> get_ctrl(std::uint32_t id);
    std::expected<void, std::error_code> set_ctrl(std::uint32_t id, std::int32_t value);

    // Waits until the node is readable. The caller's time-out is required and
    // is left holding the time that remained. driver_status::timeout when it ran
    // out, -2 when the wait failed, -12 on an unclaimed node.
    std::expected<void, std::error_code> select(timeval* timeout);

    // Maps part of the device; the mapping unmaps through the same table.
    std::expected<gds_helper::unique_mapping, std::error_code> mmap(void* addr, std::uint64_t length, int prot,
                                                                    int flags, std::uint64_t offset);

    bool claimed() const noexcept { return m_fd_value.load(std::memory_order_acquire) >= 0; }
    const std::string& path() const noexcept { return m_path; }
    const sys_io& io() const noexcept { return m_io; }

private:
    void close_locked() noexcept;
    // Logs that the request was given up and answers driver_status::generic_error, errno restored.
    std::unexpected<std::error_code> give_up_locked(std::uint32_t request, int err);

    const std::string m_path;
    const sys_io& m_io;
    std::mutex m_mutex;                 // guards m_fd and serialises every request on it
    gds_helper::unique_fd m_fd;
    std::atomic<int> m_fd_value{-1};    // copy of m_fd for the lock-free select, mmap and claimed()
};

} // namespace v4l2drv

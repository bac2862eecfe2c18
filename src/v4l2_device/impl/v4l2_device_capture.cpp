// Streaming through memory-mapped V4L2 buffers into the stream channel.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/mman.h>
#include <sys/time.h>

#include "gds_helper/log.h"
#include "gds_helper/sigbus_mask.h"
#include "gds_helper/thread_name.h"
#include "gds_shared/frame_clock.h"
#include "v4l2_device/driver_error.h"
#include "v4l2_device/impl/v4l2_device.h"
#include "v4l2_device/log_category.h"

namespace v4l2drv::impl {

namespace {

// Runs the capture side of a device: start has the driver grant buffers, maps and queues them,
// switches streaming on and launches a thread that loops in stream() until stopped or the device
// is gone. Each pass waits for the node, then get_frame() dequeues a buffer, checks its size,
// copies it into a channel slot and queues the buffer again. Start and stop run under
// m_stream_mutex; the thread takes no part in that lock and sees a stop through m_streaming and
// its stop token. The buffer list and expected size change only while no thread runs, so the
// thread reads them unlocked.
constexpr int k_countdown = 5;
// Added to timeout_sum on a timed-out wait. Against a limit of 5 the sum goes 0, 2, 4, 6, so the
// fourth timeout is the one that gets logged and counted.
constexpr int k_timeout_step = 2;
constexpr int k_max_missing_messages = 10;
// With a single buffer the driver would have nothing to fill while a frame is being copied out.
constexpr std::uint64_t k_min_buffers = 2;

// Whether any device has received a frame of the right size since the last
// capture thread started; until then wrong sizes are expected (a camera
// settling after stream-on) and not reported.
std::atomic<bool> g_valid_frame_seen{false};

// Fills in what the driver needs to identify one buffer of the memory-mapped capture queue; the
// zeroed rest is for the driver to answer in.
v4l2_buffer mmap_buffer(std::uint32_t index)
{
    v4l2_buffer buf{};
    buf.index = index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    return buf;
}

// The count goes in as the wish and comes back as what the driver granted, which may differ: 10
// asked can return as 4. A count of 0 frees the buffers. On failure the caller's count is left
// untouched.
std::expected<void, std::error_code> request_buffers(device_node& node, std::uint32_t& count)
{
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (auto answered = node.ioctl(VIDIOC_REQBUFS, &req); !answered)
        return std::unexpected(answered.error());
    count = req.count;
    return {};
}

// Splits the wait because tv_usec must stay below one million: 1,500,000 µs becomes 1 s and
// 500,000 µs.
timeval to_timeval(std::chrono::microseconds wait)
{
    return {static_cast<time_t>(wait.count() / 1'000'000), static_cast<suseconds_t>(wait.count() % 1'000'000)};
}

} // namespace

std::expected<void, std::error_code> v4l2_device::stream_channel_start()
{
    std::lock_guard lock(m_stream_mutex);
    // A second start would restart the driver's queue under a running
    // capture thread and leave two threads dequeuing.
    if (m_streaming.load(std::memory_order_acquire))
        return std::unexpected(driver_error(driver_status::stream_running));

    // Ends any streaming left on the node, since the driver refuses to reallocate buffers while
    // its queue streams. The result is ignored: a queue that was idle is just as good.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)m_node->ioctl(VIDIOC_STREAMOFF, &type);
    // Taken from the same format state that sized the slots in prepare_stream_channel, and set
    // before the thread starts, which reads it without a lock.
    m_expected_size = m_format_state->payload_size();
    if (auto allocated = alloc_buffer(k_buffers_requested); !allocated)
        return allocated;
    // On failure the buffers stay allocated and mapped; the next start or close_stream_channel
    // frees them.
    if (auto on = m_node->ioctl(VIDIOC_STREAMON, &type); !on) {
        BRUMO_LOG(spdlog::level::err, k_category, "{} stream NOT running!", m_prefix);
        return std::unexpected(on.error());
    }
    // Set before the thread exists, because stream() returns at once when it finds the flag clear.
    m_streaming.store(true, std::memory_order_release);
    m_capture_thread = std::jthread([this](std::stop_token stop) { stream(std::move(stop)); });
    return {};
}

std::expected<void, std::error_code> v4l2_device::stream_channel_stop()
{
    std::lock_guard lock(m_stream_mutex);
    return stream_channel_stop_locked();
}

// Expects m_stream_mutex to be held. Joining under it cannot deadlock, as the capture thread does
// not take that mutex. Without a running stream it does nothing, so buffers left by a failed start
// are not freed here.
std::expected<void, std::error_code> v4l2_device::stream_channel_stop_locked()
{
    if (!m_streaming.load(std::memory_order_acquire))
        return {};
    // Cleared first: the capture thread looks at it after every wait.
    m_streaming.store(false, std::memory_order_release);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A failure is only logged; the thread must still be joined and the buffers released.
    if (auto off = m_node->ioctl(VIDIOC_STREAMOFF, &type); !off)
        BRUMO_LOG(spdlog::level::err, k_category, "{} Unable to set ioctl VIDIOC_STREAMOFF {}", m_prefix,
                  off.error().message());
    // The thread may have ended by itself when the device went away, but it stays joinable until
    // joined here. Only after the join may the mappings it copies from be removed.
    if (m_capture_thread.joinable()) {
        m_capture_thread.request_stop();
        m_capture_thread.join();
    }
    (void)release_buffer();
    m_expected_size = 0;
    const auto format_state = m_format_state;
    format_state->set_stream_running(false);
    return {};
}

// Drops old buffers, requests new ones, then maps and queues each one granted. An error part way
// leaves the earlier buffers mapped and queued, to be cleared by the next call or by
// release_buffer().
std::expected<void, std::error_code> v4l2_device::alloc_buffer(std::uint64_t count)
{
    // A failed start may have left mappings behind.
    m_buffers.clear();
    m_buffers.reserve(count);

    std::uint32_t none = 0;
    if (auto freed = request_buffers(*m_node, none); !freed) {
        // Saved before logging, which may itself change errno.
        const int err = errno;
        BRUMO_LOG(spdlog::level::err, k_category, "{} empty QUEUE buffer failed! {} - {} - {}", m_prefix,
                  freed.error().message(), std::system_category().message(err), m_info.device_node);
        return freed;
    }
    auto granted = static_cast<std::uint32_t>(count);
    if (auto requested = request_buffers(*m_node, granted); !requested) {
        const int err = errno;
        BRUMO_LOG(spdlog::level::err, k_category, "{} REQUEST QUEUE buffer failed! {} - {} - {}", m_prefix,
                  requested.error().message(), std::system_category().message(err), m_info.device_node);
        return requested;
    }
    if (granted < k_min_buffers) {
        BRUMO_LOG(spdlog::level::err, k_category, "{} Insufficient memory for memory mapping{}", m_prefix, granted);
        return std::unexpected(driver_error(driver_status::out_of_memory));
    }
    for (std::uint32_t index = 0; index < granted; ++index) {
        auto buf = mmap_buffer(index);
        if (auto queried = m_node->ioctl(VIDIOC_QUERYBUF, &buf); !queried) {
            const int err = errno;
            BRUMO_LOG(spdlog::level::err, k_category, "{} QUERYBUF error for buffer: {} {} {}", m_prefix, index, err,
                      std::system_category().message(err));
            return std::unexpected(queried.error());
        }
        // Length and offset come from QUERYBUF; the offset is a token by which the driver
        // recognises the buffer, not a position to calculate.
        auto mapping = m_node->mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, buf.m.offset);
        if (mapping)
            m_buffers.push_back({index, std::move(*mapping)});
        else
            BRUMO_LOG(spdlog::level::err, k_category, "{} Something went wrong mmapping buffer!!!!", m_prefix);
        // Queued even without a mapping: its frames are dropped on dequeue,
        // and the driver keeps cycling every buffer it granted.
        queue_buffer(index);
    }
    return {};
}

// A buffer that cannot be queued is only logged and not retried, so it is out of the cycle until
// the next start.
void v4l2_device::queue_buffer(std::uint32_t index)
{
    auto buf = mmap_buffer(index);
    if (auto queued = m_node->ioctl(VIDIOC_QBUF, &buf); !queued)
        BRUMO_LOG(spdlog::level::err, k_category, "{} Unable to queue mmap buffer({}): {}", m_prefix, index,
                  queued.error().message());
}

// Refuses while streaming, since the capture thread may be reading the mappings; stop therefore
// clears m_streaming first. True means the mappings are gone, even if the driver then failed to
// free its buffers.
bool v4l2_device::release_buffer()
{
    if (m_streaming.load(std::memory_order_acquire))
        return false;
    // Unmapped before the driver frees them: drivers without orphaned-buffer
    // support refuse REQBUFS(0) while buffers are still mapped.
    m_buffers.clear();
    std::uint32_t none = 0;
    if (auto freed = request_buffers(*m_node, none); !freed) {
        const int err = errno;
        BRUMO_LOG(spdlog::level::err, k_category,
                  "{} Error while calling VIDIOC_REQBUFS to empty buffer queue. {}", m_prefix,
                  std::system_category().message(err));
    }
    return true;
}

const v4l2_device::mapped_buffer* v4l2_device::find_buffer(std::uint32_t index) const noexcept
{
    // Searched by V4L2 index, not position: if buffer 2 could not be mapped, position 2 holds
    // buffer 3.
    const auto it = std::find_if(m_buffers.begin(), m_buffers.end(), [index](const auto& b) { return b.index == index; });
    return it == m_buffers.end() ? nullptr : &*it;
}

// Once a good frame has been seen, every wrong size is logged as an error; before that, only the
// first since the thread started, as a warning.
void v4l2_device::report_wrong_size(std::uint64_t size)
{
    const bool first = !m_wrong_size_reported;
    m_wrong_size_reported = true;
    if (g_valid_frame_seen.load(std::memory_order_relaxed))
        BRUMO_LOG(spdlog::level::err, k_category,
                  "{} Buffer has wrong size. Got: {} Expected: {} Dropping...", m_prefix, size,
                  m_expected_size);
    else if (first)   // a camera that never sends a good frame must not be silent
        BRUMO_LOG(spdlog::level::warn, k_category,
                  "{} Buffer has wrong size. Got: {} Expected: {} Dropping...", m_prefix, size,
                  m_expected_size);
}

// Every path after a successful dequeue queues the buffer again exactly once; a path that forgot
// to would slowly starve the driver of buffers.
v4l2_device::frame_outcome v4l2_device::get_frame()
{
    // The index 0 is a placeholder; the driver overwrites it with the buffer it hands out.
    auto buf = mmap_buffer(0);
    if (!m_node->ioctl(VIDIOC_DQBUF, &buf)) {
        const int err = errno;
        if (err == EAGAIN)
            return frame_outcome::not_ready;
        return err == ENODEV ? frame_outcome::device_gone : frame_outcome::missed;
    }

    const std::uint64_t size = buf.bytesused;
    // A frame larger than the slot is a wrong size too: copying it whole
    // would write past the slot.
    const std::uint64_t capacity = m_slot_capacity.load(std::memory_order_acquire);
    // The size must match exactly: with 307,200 bytes expected, a frame of 307,199 is dropped. A
    // capacity of 0 means no channel size is known, so only the expected size is checked.
    if (size != m_expected_size || (capacity != 0 && size > capacity)) {
        report_wrong_size(size);
        queue_buffer(buf.index);
        return frame_outcome::taken;
    }
    const mapped_buffer* source = find_buffer(buf.index);
    if (source == nullptr) {
        BRUMO_LOG(spdlog::level::warn, k_category, "{} Dropping a frame of buffer {}, which has no mapping.",
                  m_prefix, buf.index);
        queue_buffer(buf.index);
        return frame_outcome::taken;
    }
    g_valid_frame_seen.store(true, std::memory_order_relaxed);

    const auto slot = m_stream_channel->get_free_buffer();
    // The reader holds all slots. The frame is counted as lost and reported as missed, so five of
    // these without a taken frame in between lead to the missing-image warning.
    if (!slot.valid) {
        m_stream_channel->count_lost_frame();
        queue_buffer(buf.index);
        return frame_outcome::missed;
    }
    const auto mapped = source->mapping.bytes();
    // The smallest of the three bounds both sides of the copy: it neither writes past the slot nor
    // reads past the mapping, even if the driver reports more bytes than it mapped.
    const std::uint64_t copied = std::min({size, slot.capacity, static_cast<std::uint64_t>(mapped.size())});
    std::memcpy(slot.payload, mapped.data(), copied);
    const auto timestamp = gds_shared::frame_clock_now_ns();
    const auto format = m_format_state->current();
    m_stream_channel->deliver_buffer(slot, copied, format.pfnc, format.width, format.height, 1, timestamp);
    // Only after the copy, because the driver may overwrite the buffer as soon as it is queued.
    queue_buffer(buf.index);
    return frame_outcome::taken;
}

void v4l2_device::stream(std::stop_token stop)
{
    gds_helper::unblock_sigbus();
    g_valid_frame_seen.store(false, std::memory_order_relaxed);
    m_wrong_size_reported = false;
    (void)gds_helper::set_thread_name(k_capture_thread_name);
    if (!m_streaming.load(std::memory_order_acquire))
        return;

    int limit = m_timeout_limit;
    int countdown = k_countdown;
    int messages = 0;
    int timeout_sum = 0;
    const auto keep_going = [&] { return m_streaming.load(std::memory_order_acquire) && !stop.stop_requested(); };
    for (;;) {
        // Rebuilt on each pass, since select on Linux may reduce the timeval to the time left.
        timeval wait = to_timeval(m_platform.frame_wait);
        const auto waited = m_node->select(&wait);
        if (!waited)
            BRUMO_LOG(spdlog::level::err, k_category, "{} {}", m_prefix, waited.error().message());
        // A stop may have arrived during the wait; checking here avoids dequeuing from a queue
        // being switched off.
        if (!keep_going())
            return;
        // Any other wait error still goes on to get_frame(), whose errno tells a lost device from
        // a missed frame.
        if (!waited && waited.error() == driver_error(driver_status::timeout)) {
            // In trigger mode a wait without a frame is normal and counts towards nothing.
            if (m_trigger_mode.load(std::memory_order_relaxed))
                continue;
            if (timeout_sum < limit) {
                timeout_sum += k_timeout_step;
            } else {
                BRUMO_LOG(spdlog::level::err, k_category, "{} Timeout while waiting for new image buffer.", m_prefix);
                timeout_sum = 0;
                // Four timeouts cost one count, so with the default 2 s wait a silent camera
                // brings the first warning after 20 timeouts, about 40 s.
                --countdown;
            }
        } else if (const auto outcome = get_frame(); outcome == frame_outcome::not_ready) {
            // A wake-up without a done buffer: no frame was missed, so
            // nothing counts towards the missing-image warning.
        } else if (outcome == frame_outcome::taken) {
            // Frames dropped for their size or missing mapping count as taken too, so they also
            // reset the warning.
            limit = m_timeout_limit;
            countdown = k_countdown;
            messages = 0;
        } else if (outcome == frame_outcome::device_gone) {
            // An unplugged node stays readable and every dequeue fails at
            // once: going on would only spin until the owner stops the stream.
            BRUMO_LOG(spdlog::level::warn, k_category, "{} The device is gone; capture ends.", m_prefix);
            // m_streaming stays true, so a new start is refused until the stream is stopped.
            return;
        } else {
            --countdown;
            limit = m_timeout_limit;
        }
        // After ten messages the warning stays silent until a taken frame sets messages back to 0.
        if (countdown <= 0 && messages < k_max_missing_messages) {
            BRUMO_LOG(spdlog::level::warn, k_category, "{} Did not receive image for long time.", m_prefix);
            ++messages;
            countdown = k_countdown;
            if (messages == k_max_missing_messages)
                BRUMO_LOG(spdlog::level::warn, k_category,
                          "{} Stopping messages \"Did not receive image for long time.\".", m_prefix);
        }
        if (!keep_going())
            return;
    }
}

} // namespace v4l2drv::impl

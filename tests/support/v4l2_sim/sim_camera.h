#pragma once
// A simulated V4L2 camera behind the device layer's syscall table, for tests
// only. A camera answers under its path: open gives a real eventfd (so poll
// works and tells when a frame is ready), ioctl answers controls with ranges,
// menus and failures, formats with frame sizes and intervals, MMAP buffers
// backed by memfd and streaming at the configured rate; every request can be
// scripted to fail with chosen errno values, every request is logged, and
// requests that overlap on one descriptor are counted. Like the kernel's
// queue, STREAMOFF wakes every waiter on the node, and a dequeue while the
// queue does not stream fails with EINVAL. Thread-safe.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <linux/uvcvideo.h>
#include <linux/videodev2.h>

#include "v4l2_device/sys_io.h"

namespace v4l2_sim {

struct sim_interval {
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 30;
    bool stepwise = false;      // reported as a stepwise range, not a discrete interval
};

struct sim_size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<sim_interval> intervals;
    bool stepwise = false;      // reported as a stepwise range from 1 x 1 up to width x height
};

struct sim_format {
    std::uint32_t fourcc = 0;
    std::vector<sim_size> sizes;
};

struct sim_menu_item {
    std::uint32_t index = 0;
    std::string name;
};

struct sim_control {
    v4l2_queryctrl query{};     // id, type, name, range, default and flags as the driver reports them
    std::int32_t value = 0;
    std::vector<sim_menu_item> menu;
    int get_errno = 0;          // non-zero: VIDIOC_G_CTRL fails with it
    int set_errno = 0;          // non-zero: VIDIOC_S_CTRL fails with it
};

// An integer control with its range; value starts at the default.
sim_control make_control(std::uint32_t id, const char* name, std::int32_t minimum, std::int32_t maximum,
                         std::int32_t step = 1, std::int32_t default_value = 0,
                         std::uint32_t type = V4L2_CTRL_TYPE_INTEGER);

// A control of the camera's UVC extension unit, which uvcvideo offers only
// once user space maps it; the mapped control shows the unit's range and default.
struct sim_unit_control {
    std::array<std::uint8_t, 16> entity{};  // the unit's GUID as the descriptor holds it
    std::uint8_t selector = 0;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t default_value = 0;
};

struct sim_config {
    std::vector<sim_format> formats;
    std::vector<sim_control> controls;
    // Empty: any mapping is accepted, with the range its bit size allows.
    // Otherwise, as uvcvideo does, a mapping of a unit or selector not listed
    // here fails with ENOENT.
    std::vector<sim_unit_control> unit_controls;
    // The active format and interval the camera starts with.
    std::uint32_t fourcc = V4L2_PIX_FMT_GREY;
    std::uint32_t width = 640;
    std::uint32_t height = 480;
    v4l2_fract interval{1, 30};
    // Answers VIDIOC_QUERYCAP as uvcvideo's second node of a camera, the
    // metadata node: its own capabilities lack video capture, the device's
    // capabilities include it.
    bool metadata_node = false;
    // The driver's name of the device, as VIDIOC_QUERYCAP gives it.
    std::string card = "Simulated camera";
    // Like real sensors, a written control acts on the frames only from
    // this many frames after the next one on; reads give the written
    // value at once.
    std::uint32_t control_delay_frames = 0;
};

struct control_setting {
    std::uint32_t id = 0;
    std::int32_t value = 0;
};

struct frame_desc {
    std::uint32_t fourcc = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytes_per_line = 0;
    std::uint32_t size_image = 0;
    // The controls as they act on this frame (see control_delay_frames).
    std::span<const control_setting> controls;
};

// The value of the control as it acts on the frame; none for a control the
// camera lacks.
std::optional<std::int32_t> acting_control(const frame_desc& desc, std::uint32_t id);

// Draws one frame; runs on the camera's frame thread.
struct frame_pattern {
    virtual ~frame_pattern() = default;
    virtual void fill(std::span<std::byte> frame, const frame_desc& desc, std::uint64_t sequence) = 0;
};

// The sequence number, little-endian, in the first 8 bytes; then byte i holds
// (sequence + i) mod 256.
struct counter_pattern final : frame_pattern {
    void fill(std::span<std::byte> frame, const frame_desc& desc, std::uint64_t sequence) override;
};
// The sequence number that counter_pattern stamped into a frame.
std::uint64_t stamped_sequence(std::span<const std::byte> frame);
// True when every byte after the stamp is what counter_pattern drew.
bool matches_counter_pattern(std::span<const std::byte> frame);

// One step of a request's script.
struct script_step {
    enum class kind { fail, pass, value } what = kind::pass;
    int result = 0;     // kind::value: the return value
    int err = 0;        // kind::fail: errno; kind::value: errno left behind (stale)

    static script_step fail(int err) { return {kind::fail, -1, err}; }
    static script_step pass() { return {kind::pass, 0, 0}; }
    static script_step value(int result, int stale_errno = 0) { return {kind::value, result, stale_errno}; }
};

struct recorded_mapping {
    uvc_xu_control_mapping record{};
    std::vector<uvc_menu_info> menu;
};

class sim_camera {
public:
    // Answers under path until destroyed; descriptors still open then fail with ENODEV.
    sim_camera(std::string path, sim_config config);
    ~sim_camera();
    sim_camera(const sim_camera&) = delete;
    sim_camera& operator=(const sim_camera&) = delete;

    // The syscall table that reaches every simulated camera.
    static const v4l2drv::sys_io& io() noexcept;
    // Buffer mappings made through the table and not yet unmapped, over all cameras.
    static std::size_t live_mappings() noexcept;

    const std::string& path() const noexcept;

    // The next calls of the request take these steps in order; then it passes.
    void script(std::uint32_t request, std::vector<script_step> steps);
    // Opens of the path fail with err (0: they succeed).
    void set_open_errno(int err);
    // Every request sleeps this long inside the camera, to widen overlaps.
    void set_ioctl_delay(std::chrono::microseconds delay);
    void set_pattern(std::shared_ptr<frame_pattern> pattern);
    // From now on every request fails with ENODEV and open descriptors turn readable.
    void unplug();
    // While paused, the frame thread draws nothing and counts nothing.
    void pause_frames(bool paused);
    // Mapping the buffer with this index fails with ENOMEM.
    void fail_mmap(std::uint32_t buffer_index);
    // REQBUFS grants at most this many buffers (32 by default).
    void set_max_buffers(std::uint32_t count);
    // Frames report this bytesused instead of their real size (0: the real size).
    void set_reported_bytes_used(std::uint32_t bytes);

    // Every request issued, in order, and the per-request count.
    std::vector<std::uint32_t> requests() const;
    std::size_t call_count(std::uint32_t request) const;
    void clear_requests();
    // Requests that started while another was running on the same descriptor.
    std::size_t overlaps() const;
    std::size_t open_descriptors() const;

    std::int32_t control_value(std::uint32_t id) const;
    void set_control_value(std::uint32_t id, std::int32_t value);
    v4l2_pix_format active_format() const;
    v4l2_fract active_interval() const;
    std::vector<recorded_mapping> mappings() const;
    std::uint64_t frames_delivered() const;
    std::uint64_t frames_dropped() const;

    struct impl;

private:
    std::shared_ptr<impl> m_impl;
};

} // namespace v4l2_sim

/*
 * Plays V4L2 cameras inside the process behind a table of open, close, ioctl, poll, mmap and
 * munmap functions. A registry leads from a path to its camera and from a descriptor to the camera
 * it opened; the descriptors are real eventfds, so an ordinary poll works on them. Requests run
 * under the camera's mutex, while a streaming camera's own thread takes queued buffers, draws
 * frames into shared memory and signals the descriptors. Code that needs both locks takes the
 * camera's mutex before the registry's. The test calls at the end change the same state that the
 * requests read.
 */
#include "support/v4l2_sim/sim_camera.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "gds_helper/thread_name.h"
#include "gds_helper/unique_fd.h"
#include "gds_helper/unique_mapping.h"

namespace v4l2_sim {

namespace {


// Formats not listed count as two bytes per pixel, which fits packed YUV 4:2:2 and 16-bit grey or
// Bayer data; a format of another depth needs its own case, or its line and image sizes come out
// wrong.
std::uint32_t bytes_per_pixel(std::uint32_t fourcc)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_SBGGR8:
    case V4L2_PIX_FMT_SGBRG8:
    case V4L2_PIX_FMT_SGRBG8:
    case V4L2_PIX_FMT_SRGGB8: return 1;
    case V4L2_PIX_FMT_BGR24: return 3;
    default: return 2;
    }
}

std::uint32_t page_rounded(std::uint32_t size)
{
    const auto page = static_cast<std::uint32_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, as mappings are made of pages: with 4096-byte pages, 5000 gives
    // (5000 + 4095) / 4096 = 2 pages, so 8192, and 8192 stays 8192.
    return (size + page - 1) / page * page;
}

void copy_text(const std::string& text, std::uint8_t* target, std::size_t capacity)
{
    // Clearing first and copying at most capacity - 1 bytes keeps the text zero-terminated: a name
    // of 40 characters in a 32-byte field keeps its first 31.
    std::memset(target, 0, capacity);
    std::memcpy(target, text.data(), std::min(text.size(), capacity - 1));
}

} // namespace

sim_control make_control(std::uint32_t id, const char* name, std::int32_t minimum, std::int32_t maximum,
                         std::int32_t step, std::int32_t default_value, std::uint32_t type)
{
    sim_control control;
    control.query.id = id;
    control.query.type = type;
    copy_text(name, control.query.name, sizeof control.query.name);
    control.query.minimum = minimum;
    control.query.maximum = maximum;
    control.query.step = step;
    control.query.default_value = default_value;
    // A new control holds its default until a request or a test writes it.
    control.value = default_value;
    return control;
}

void counter_pattern::fill(std::span<std::byte> frame, const frame_desc&, std::uint64_t sequence)
{
    // The first eight bytes hold the sequence number, lowest byte first, and byte i after them
    // holds the low byte of sequence + i. For sequence 258 the frame starts 2, 1, 0 and byte 8 is
    // 266 & 0xFF = 10. stamped_sequence and matches_counter_pattern read this layout back and must
    // change with it.
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::byte>(i < 8 ? (sequence >> (8 * i)) & 0xFF : (sequence + i) & 0xFF);
}

std::optional<std::int32_t> acting_control(const frame_desc& desc, std::uint32_t id)
{
    // These are the values the frame was drawn under, which can lag behind the last written ones;
    // a control the frame does not list gives nullopt, not zero.
    for (const auto& control : desc.controls)
        if (control.id == id)
            return control.value;
    return std::nullopt;
}

std::uint64_t stamped_sequence(std::span<const std::byte> frame)
{
    std::uint64_t sequence = 0;
    // A frame shorter than eight bytes gives only the low bytes of its number.
    for (std::size_t i = 0; i < std::min<std::size_t>(8, frame.size()); ++i)
        sequence |= std::uint64_t(std::to_integer<std::uint8_t>(frame[i])) << (8 * i);
    return sequence;
}

bool matches_counter_pattern(std::span<const std::byte> frame)
{
    const auto sequence = stamped_sequence(frame);
    // Checks the rest of the frame against the number in its own first bytes, so no expected
    // sequence is needed. A frame of eight bytes or fewer has nothing left to check and matches.
    for (std::size_t i = 8; i < frame.size(); ++i)
        if (std::to_integer<std::uint8_t>(frame[i]) != ((sequence + i) & 0xFF))
            return false;
    return true;
}

struct sim_camera::impl {
    // A buffer goes from user to queued by QBUF, to done when a frame is drawn into it, and back
    // to user by DQBUF; stopping a stream returns them all to user.
    enum class buffer_state { user, queued, done };
    struct buffer {
        gds_helper::unique_fd memfd;
        gds_helper::unique_mapping mapping;     // the camera's own view, where frames are drawn
        std::uint32_t length = 0;
        std::uint32_t offset = 0;
        buffer_state state = buffer_state::user;
        // Header of the last frame drawn into this buffer; describe starts its answers from it.
        v4l2_buffer last{};
    };

    impl(std::string path, sim_config config) : path(std::move(path)), config(std::move(config))
    {
        // The parameter of the same name has been moved from by now, so the member must be read
        // through this.
        active.width = this->config.width;
        active.height = this->config.height;
        active.pixelformat = this->config.fourcc;
        fill_pix_sizes(active);
        interval = this->config.interval;
        for (const auto& control : this->config.controls)
            acting.push_back({control.query.id, control.value});
    }

    // The frame thread works on this object through a plain pointer, so it must have ended before
    // any member is destroyed.
    ~impl() { stop_streaming(); }

    const std::string path;

    mutable std::mutex mutex;   // guards everything below, and is held by every request while it runs
    sim_config config;
    v4l2_pix_format active{};
    v4l2_fract interval{};
    std::map<std::uint32_t, std::deque<script_step>> scripts;
    std::vector<std::uint32_t> log;
    std::vector<int> open_fds;
    std::vector<recorded_mapping> mapped;
    std::vector<buffer> buffers;
    // Indexes into buffers, oldest first: queued wait for a frame, done wait for a dequeue. An
    // index is in the list that matches its buffer's state.
    std::deque<std::uint32_t> queued;
    std::deque<std::uint32_t> done;
    std::shared_ptr<frame_pattern> pattern = std::make_shared<counter_pattern>();
    int open_errno = 0;
    std::uint32_t max_buffers = 32;
    // Zero reports the true size of the frame.
    std::uint32_t reported_bytes_used = 0;
    std::vector<std::uint32_t> unmappable;
    bool paused = false;
    bool unplugged = false;
    bool streaming = false;
    // Number of the next frame. It keeps counting over a stream restart.
    std::uint64_t sequence = 0;
    // What the frames show of the controls, and the writes still on their way there.
    struct pending_control {
        control_setting control;
        // First frame that may show the new value.
        std::uint64_t from_sequence = 0;
    };
    std::vector<control_setting> acting;
    // In order of from_sequence, because each write adds the same delay to a number that never
    // falls; take_due_controls_locked relies on this and looks only at the front.
    std::deque<pending_control> pending;
    std::uint64_t delivered = 0;
    std::uint64_t dropped = 0;
    // This and overlaps are atomic because sim_ioctl uses them before it takes the mutex.
    std::atomic<std::int64_t> delay_us{0};
    std::atomic<std::size_t> overlaps{0};
    std::condition_variable_any wake;
    std::jthread producer;      // last: stopped before the state it draws into

    static void fill_pix_sizes(v4l2_pix_format& pix)
    {
        // Lines carry no padding. A 640 x 480 format of two bytes per pixel gets 1280 bytes per
        // line and 614400 bytes per image.
        pix.field = V4L2_FIELD_NONE;
        pix.bytesperline = pix.width * bytes_per_pixel(pix.pixelformat);
        pix.sizeimage = pix.bytesperline * pix.height;
    }

    sim_control* find_control(std::uint32_t id)
    {
        // The pointer is into config.controls and ends its validity when ctrl_map appends a
        // control, so it must not be kept past the current hold of the mutex.
        auto& controls = config.controls;
        const auto it = std::find_if(controls.begin(), controls.end(), [id](const auto& c) { return c.query.id == id; });
        return it == controls.end() ? nullptr : &*it;
    }

    const sim_format* find_format(std::uint32_t fourcc) const
    {
        const auto& formats = config.formats;
        const auto it = std::find_if(formats.begin(), formats.end(), [fourcc](const auto& f) { return f.fourcc == fourcc; });
        return it == formats.end() ? nullptr : &*it;
    }

    const sim_size* find_size(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) const
    {
        const auto* format = find_format(fourcc);
        if (format == nullptr)
            return nullptr;
        // Only discrete sizes match. A stepwise entry is passed over even when the size lies in
        // its range, which also decides what s_fmt, s_parm and the interval enumeration find.
        for (const auto& size : format->sizes)
            if (!size.stepwise && size.width == width && size.height == height)
                return &size;
        return nullptr;
    }

    void set_acting_locked(control_setting written)
    {
        // Adds the control when the list lacks it, as happens for one mapped at run time.
        const auto it = std::find_if(acting.begin(), acting.end(),
                                     [&](const auto& c) { return c.id == written.id; });
        if (it == acting.end())
            acting.push_back(written);
        else
            it->value = written.value;
    }

    void written_locked(control_setting written)
    {
        if (config.control_delay_frames == 0) {
            set_acting_locked(written);
            return;
        }
        // With a delay of 2 and frame 10 next, the write is due at frame 12: frames 10 and 11
        // still show the old value. A delay of zero takes effect at once, above.
        pending.push_back({written, sequence + config.control_delay_frames});
    }

    void take_due_controls_locked(std::uint64_t frame_sequence)
    {
        // Takes everything due up to this number and not just at it, because dropped frames use up
        // numbers without coming here. Several writes of one control are applied in order, so the
        // last one due wins.
        while (!pending.empty() && pending.front().from_sequence <= frame_sequence) {
            set_acting_locked(pending.front().control);
            pending.pop_front();
        }
    }

    void signal_locked()
    {
        // A write makes an eventfd readable, so every open descriptor of the camera wakes from
        // poll, not only the one that started the stream.
        const std::uint64_t one = 1;
        for (const int fd : open_fds)
            (void)::write(fd, &one, sizeof one);
    }

    void clear_readiness_locked()
    {
        // One read sets an eventfd's count back to zero however many frames were signalled. The
        // descriptors are non-blocking, so reading one that has no signal returns at once instead
        // of hanging with the mutex held.
        std::uint64_t count = 0;
        for (const int fd : open_fds)
            (void)::read(fd, &count, sizeof count);
    }

    // Returns 0 or an errno.
    int handle_locked(std::uint32_t request, void* arg)
    {
        // The request code decides which structure arg points to, so each case must cast to the
        // type of its own request. The handlers return their error, and sim_ioctl turns it into
        // errno and -1.
        switch (request) {
        case VIDIOC_QUERYCAP: return querycap(*static_cast<v4l2_capability*>(arg));
        case VIDIOC_ENUM_FMT: return enum_fmt(*static_cast<v4l2_fmtdesc*>(arg));
        case VIDIOC_ENUM_FRAMESIZES: return enum_framesizes(*static_cast<v4l2_frmsizeenum*>(arg));
        case VIDIOC_ENUM_FRAMEINTERVALS: return enum_frameintervals(*static_cast<v4l2_frmivalenum*>(arg));
        case VIDIOC_G_FMT: return g_fmt(*static_cast<v4l2_format*>(arg));
        case VIDIOC_S_FMT: return s_fmt(*static_cast<v4l2_format*>(arg));
        case VIDIOC_G_PARM: return g_parm(*static_cast<v4l2_streamparm*>(arg));
        case VIDIOC_S_PARM: return s_parm(*static_cast<v4l2_streamparm*>(arg));
        case VIDIOC_QUERYCTRL: return queryctrl(*static_cast<v4l2_queryctrl*>(arg));
        case VIDIOC_QUERYMENU: return querymenu(*static_cast<v4l2_querymenu*>(arg));
        case VIDIOC_G_CTRL: return g_ctrl(*static_cast<v4l2_control*>(arg));
        case VIDIOC_S_CTRL: return s_ctrl(*static_cast<v4l2_control*>(arg));
        case UVCIOC_CTRL_MAP: return ctrl_map(*static_cast<uvc_xu_control_mapping*>(arg));
        case VIDIOC_REQBUFS: return reqbufs(*static_cast<v4l2_requestbuffers*>(arg));
        case VIDIOC_QUERYBUF: return querybuf(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_QBUF: return qbuf(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_DQBUF: return dqbuf(*static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON: return streamon(*static_cast<int*>(arg));
        case VIDIOC_STREAMOFF: return streamoff(*static_cast<int*>(arg));
        default: return ENOTTY;
        }
    }

    int querycap(v4l2_capability& cap)
    {
        cap = {};
        copy_text("uvcvideo", cap.driver, sizeof cap.driver);
        copy_text(config.card, cap.card, sizeof cap.card);
        // device_caps tells what this node can do, capabilities what the whole device can do. A
        // metadata node therefore still shows video capture in capabilities, and only a reader of
        // device_caps can tell it from the video node.
        cap.device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
        if (config.metadata_node) {
            cap.device_caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
            cap.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        }
        return 0;
    }

    int enum_fmt(v4l2_fmtdesc& desc)
    {
        // The error past the last index is what ends a caller's enumeration.
        if (desc.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc.index >= config.formats.size())
            return EINVAL;
        const auto fourcc = config.formats[desc.index].fourcc;
        desc.pixelformat = fourcc;
        desc.flags = 0;
        std::memset(desc.description, 0, sizeof desc.description);
        // The four characters of the code serve as the description; the cleared rest of the field
        // terminates them.
        std::memcpy(desc.description, &fourcc, sizeof fourcc);
        return 0;
    }

    int enum_framesizes(v4l2_frmsizeenum& size)
    {
        const auto* format = find_format(size.pixel_format);
        if (format == nullptr || size.index >= format->sizes.size())
            return EINVAL;
        const auto& entry = format->sizes[size.index];
        if (entry.stepwise) {
            size.type = V4L2_FRMSIZE_TYPE_STEPWISE;
            // Width and height each run from 1 to the entry's values in steps of 1, so the entry
            // gives the largest size.
            size.stepwise = {1, entry.width, 1, 1, entry.height, 1};
        } else {
            size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size.discrete = {entry.width, entry.height};
        }
        return 0;
    }

    int enum_frameintervals(v4l2_frmivalenum& ival)
    {
        const auto* size = find_size(ival.pixel_format, ival.width, ival.height);
        if (size == nullptr || ival.index >= size->intervals.size())
            return EINVAL;
        const auto& entry = size->intervals[ival.index];
        if (entry.stepwise) {
            ival.type = V4L2_FRMIVAL_TYPE_STEPWISE;
            // The entry is the shortest interval, and the range runs up to one second: an entry of
            // 1/30 offers 1/30 s to 1 s in steps of 1/30 s.
            ival.stepwise = {{entry.numerator, entry.denominator}, {1, 1}, {1, entry.denominator}};
        } else {
            ival.type = V4L2_FRMIVAL_TYPE_DISCRETE;
            ival.discrete = {entry.numerator, entry.denominator};
        }
        return 0;
    }

    int g_fmt(v4l2_format& format)
    {
        if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        format.fmt.pix = active;
        return 0;
    }

    // Like uvcvideo: an unknown format or size is replaced by one the camera has.
    int s_fmt(v4l2_format& format)
    {
        if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        // Buffers were sized for the active format, so it cannot change while they exist; a
        // REQBUFS with count 0 frees them first.
        if (!buffers.empty())
            return EBUSY;
        auto& pix = format.fmt.pix;
        const sim_format* chosen = find_format(pix.pixelformat);
        if (chosen == nullptr && !config.formats.empty())
            chosen = &config.formats.front();
        if (chosen == nullptr)
            return EINVAL;
        pix.pixelformat = chosen->fourcc;
        if (find_size(pix.pixelformat, pix.width, pix.height) == nullptr && !chosen->sizes.empty()) {
            pix.width = chosen->sizes.front().width;
            pix.height = chosen->sizes.front().height;
        }
        // The caller's line and image sizes are overwritten, and the answer is also what the
        // frames and the next REQBUFS use.
        fill_pix_sizes(pix);
        active = pix;
        return 0;
    }

    int g_parm(v4l2_streamparm& parm)
    {
        if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        parm.parm.capture = {};
        parm.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm.parm.capture.timeperframe = interval;
        return 0;
    }

    // Like uvcvideo: the offered interval nearest to the requested one.
    int s_parm(v4l2_streamparm& parm)
    {
        if (parm.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        auto& wanted = parm.parm.capture.timeperframe;
        const auto* size = find_size(active.pixelformat, active.width, active.height);
        // A zero in the request, or a size with no intervals, keeps the current interval. With
        // 1/30 and 1/15 on offer, a request for 1/25 (0.040 s) lies 0.007 from the first and 0.027
        // from the second, so 1/30 is chosen.
        if (wanted.numerator != 0 && wanted.denominator != 0 && size != nullptr && !size->intervals.empty()) {
            const double want = double(wanted.numerator) / wanted.denominator;
            const auto nearest = std::min_element(size->intervals.begin(), size->intervals.end(),
                                                  [want](const auto& a, const auto& b) {
                                                      return std::abs(double(a.numerator) / a.denominator - want)
                                                           < std::abs(double(b.numerator) / b.denominator - want);
                                                  });
            interval = {nearest->numerator, nearest->denominator};
        }
        // Answers with the interval now set, so the caller sees what it got. A running stream
        // keeps its pace, since streamon works out the period once.
        return g_parm(parm);
    }

    int queryctrl(v4l2_queryctrl& query)
    {
        const sim_control* found = nullptr;
        // Finds the smallest id above the given one, so the walk goes up in id order however the
        // list is sorted: with ids 30, 10 and 20, asking after 10 gives 20. Past the highest id it
        // finds nothing, and EINVAL ends the walk.
        if (query.id & V4L2_CTRL_FLAG_NEXT_CTRL) {
            const std::uint32_t after = query.id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
            for (const auto& control : config.controls)
                if (control.query.id > after && (found == nullptr || control.query.id < found->query.id))
                    found = &control;
        } else {
            found = find_control(query.id);
        }
        if (found == nullptr)
            return EINVAL;
        query = found->query;
        return 0;
    }

    int querymenu(v4l2_querymenu& item)
    {
        const auto* control = find_control(item.id);
        if (control == nullptr)
            return EINVAL;
        // Compares the entry's own index and not its position, so a menu may have gaps; an index
        // in a gap answers EINVAL.
        for (const auto& entry : control->menu)
            if (entry.index == item.index) {
                copy_text(entry.name, item.name, sizeof item.name);
                return 0;
            }
        return EINVAL;
    }

    int g_ctrl(v4l2_control& ctrl)
    {
        const auto* control = find_control(ctrl.id);
        if (control == nullptr)
            return EINVAL;
        if (control->get_errno != 0)
            return control->get_errno;
        // The written value, which the frames may show only some frames later.
        ctrl.value = control->value;
        return 0;
    }

    int s_ctrl(v4l2_control& ctrl)
    {
        auto* control = find_control(ctrl.id);
        if (control == nullptr)
            return EINVAL;
        // The error set for a test comes before the read-only check and leaves the value alone.
        if (control->set_errno != 0)
            return control->set_errno;
        if (control->query.flags & V4L2_CTRL_FLAG_READ_ONLY)
            return EACCES;
        control->value = ctrl.value;
        // Like the kernel's control handling: integers and booleans out of
        // range are clamped, not refused; only a menu index is checked.
        if (control->query.type == V4L2_CTRL_TYPE_INTEGER || control->query.type == V4L2_CTRL_TYPE_BOOLEAN)
            control->value = std::clamp(ctrl.value, control->query.minimum, control->query.maximum);
        else if (ctrl.value < control->query.minimum || ctrl.value > control->query.maximum)
            return ERANGE;
        // Passes on the stored value, so the frames show a clamped control as it reads back.
        written_locked({control->query.id, control->value});
        return 0;
    }

    // Like uvcvideo: a mapped extension control becomes a V4L2 control.
    int ctrl_map(const uvc_xu_control_mapping& record)
    {
        if (find_control(record.id) != nullptr)
            return EEXIST;
        recorded_mapping copy{record, {}};
        // The menu belongs to the caller and may go away after the request, so its entries are
        // copied and the recorded pointer is cleared.
        if (record.menu_info != nullptr)
            copy.menu.assign(record.menu_info, record.menu_info + record.menu_count);
        copy.record.menu_info = nullptr;
        std::int32_t minimum = 0;
        // The largest value of the field's bits, 255 for a size of 8. From 31 bits on the shift
        // would leave the range of a 32-bit integer, so the limit is given directly.
        std::int32_t maximum = record.size >= 31 ? INT32_MAX : (std::int32_t{1} << record.size) - 1;
        std::int32_t default_value = 0;
        // Without a list of unit controls any mapping is accepted with the range above. With one,
        // selector and 16-byte entity must both match an entry, which then supplies range and
        // default.
        if (!config.unit_controls.empty()) {
            const auto unit = std::find_if(config.unit_controls.begin(), config.unit_controls.end(), [&](const auto& c) {
                return c.selector == record.selector && std::memcmp(c.entity.data(), record.entity, 16) == 0;
            });
            if (unit == config.unit_controls.end())
                return ENOENT;
            minimum = unit->minimum;
            maximum = unit->maximum;
            default_value = unit->default_value;
        }
        auto control = make_control(record.id, "", minimum, maximum, 1, default_value, record.v4l2_type);
        std::memcpy(control.query.name, record.name, sizeof control.query.name);
        for (std::uint32_t i = 0; i < copy.menu.size(); ++i)
            control.menu.push_back({i, reinterpret_cast<const char*>(copy.menu[i].name)});
        // Frames show the mapped control from now on; this comes first because the next line moves
        // the control away.
        set_acting_locked({control.query.id, control.value});
        config.controls.push_back(std::move(control));
        mapped.push_back(std::move(copy));
        return 0;
    }

    int reqbufs(v4l2_requestbuffers& req)
    {
        if (req.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req.memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        if (streaming)
            return EBUSY;
        // Old buffers go even when count is 0, which is how a caller frees them. Mappings a client
        // made of them stay valid until it unmaps them, since the kernel keeps the memory for
        // them.
        buffers.clear();
        queued.clear();
        done.clear();
        // The caller learns from count how many buffers it really got.
        req.count = std::min(req.count, max_buffers);
        const std::uint32_t length = page_rounded(active.sizeimage);
        for (std::uint32_t i = 0; i < req.count; ++i) {
            buffer b;
            b.memfd.reset(::memfd_create("sim-camera-buffer", MFD_CLOEXEC));
            if (!b.memfd || ::ftruncate(b.memfd.get(), length) != 0)
                return ENOMEM;
            // The camera draws through this shared mapping of the memfd, and sim_mmap maps the
            // same memfd for the client, so a frame needs no copy between them.
            auto map = gds_helper::unique_mapping::map_shared(b.memfd.get(), length, PROT_READ | PROT_WRITE);
            if (!map)
                return ENOMEM;
            b.mapping = std::move(*map);
            b.length = length;
            // A key by which sim_mmap recognises the buffer, not a position in its memfd. Buffers
            // of 8192 bytes get 0, 8192 and 16384.
            b.offset = i * length;
            buffers.push_back(std::move(b));
        }
        return 0;
    }

    void describe(std::uint32_t index, v4l2_buffer& out) const
    {
        const auto& b = buffers[index];
        // Overwrites the whole structure. index is taken by value because callers pass the index
        // of this same structure.
        out = b.last;
        out.index = index;
        out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        out.memory = V4L2_MEMORY_MMAP;
        out.length = b.length;
        out.m.offset = b.offset;
        out.flags = V4L2_BUF_FLAG_MAPPED | (b.state == buffer_state::queued ? V4L2_BUF_FLAG_QUEUED : 0)
                  | (b.state == buffer_state::done ? V4L2_BUF_FLAG_DONE : 0);
    }

    int querybuf(v4l2_buffer& buf)
    {
        if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf.index >= buffers.size())
            return EINVAL;
        describe(buf.index, buf);
        return 0;
    }

    int qbuf(v4l2_buffer& buf)
    {
        // Only a buffer in the user's hands can be queued, so queueing one twice is refused.
        // Queueing before stream-on is allowed, and the first frames use those buffers.
        if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf.memory != V4L2_MEMORY_MMAP || buf.index >= buffers.size()
            || buffers[buf.index].state != buffer_state::user)
            return EINVAL;
        buffers[buf.index].state = buffer_state::queued;
        queued.push_back(buf.index);
        describe(buf.index, buf);
        return 0;
    }

    int dqbuf(v4l2_buffer& buf)
    {
        if (buf.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf.memory != V4L2_MEMORY_MMAP)
            return EINVAL;
        // Like vb2: a queue that does not stream has nothing to wait for, so
        // a dequeue after stream-off is refused rather than told "not yet".
        if (!streaming)
            return EINVAL;
        // Never waits: the caller polls for the next frame and tries again.
        if (done.empty())
            return EAGAIN;
        const auto index = done.front();
        done.pop_front();
        // Descriptors stay readable while finished frames remain, and fall quiet with the last one
        // taken.
        if (done.empty())
            clear_readiness_locked();
        buffers[index].state = buffer_state::user;
        describe(index, buf);
        return 0;
    }

    int streamon(int type)
    {
        if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffers.empty())
            return EINVAL;
        if (streaming)
            return 0;
        streaming = true;
        // Signals left from an earlier stream-off would tell a poll of a frame that is not there.
        clear_readiness_locked();
        // An interval of 1/30 gives 33333333 ns; a zero denominator would divide by zero and falls
        // back to that same period.
        const auto period = std::chrono::nanoseconds(
            interval.denominator == 0 ? 33'333'333
                                      : std::int64_t{1'000'000'000} * interval.numerator / interval.denominator);
        // The thread's first step that needs the mutex waits until the current request has
        // released it.
        producer = std::jthread([this, period](std::stop_token stop) { produce(stop, period); });
        return 0;
    }

    int streamoff(int type)
    {
        if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        stop_streaming_locked();
        return 0;
    }

    // The frame thread takes the mutex: stop it without holding it.
    void stop_streaming_locked()
    {
        if (!streaming)
            return;
        // Cleared before the mutex is let go, so another thread that calls this during the join
        // returns at once and a dequeue is refused.
        streaming = false;
        producer.request_stop();
        wake.notify_all();
        // The caller must hold the mutex exactly once and gets it back held. Other requests can
        // run in between, so nothing read before this call may be relied on after it.
        mutex.unlock();
        if (producer.joinable())
            producer.join();
        mutex.lock();
        for (auto& b : buffers)
            b.state = buffer_state::user;
        queued.clear();
        done.clear();
        clear_readiness_locked();
        // Like vb2's queue cancel: a thread waiting for a frame wakes up.
        signal_locked();
    }

    void stop_streaming()
    {
        std::lock_guard lock(mutex);
        stop_streaming_locked();
    }

    void produce(std::stop_token stop, std::chrono::nanoseconds period)
    {
        gds_helper::set_thread_name("sim-cam-frames");
        // Deadlines are advanced by whole periods and not counted from the end of the last frame,
        // so drawing time does not slow the rate.
        auto next = std::chrono::steady_clock::now() + period;
        std::unique_lock lock(mutex);
        while (!stop.stop_requested()) {
            // The predicate is always false, so the wait ends only at the deadline or on a stop
            // request, which the second check tells apart. Waiting releases the mutex, and that is
            // when requests get in.
            if (wake.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested())
                break;
            next += period;
            deliver_frame_locked();
        }
    }

    void deliver_frame_locked()
    {
        // A paused camera uses up no sequence number and counts no drop, so frames continue
        // without a gap afterwards.
        if (paused)
            return;
        const auto sequence_now = sequence++;
        // The number is already taken, so the client sees the loss as a gap: if frames 4 and 5
        // find no buffer, the next one delivered is 6.
        if (queued.empty()) {
            ++dropped;
            return;
        }
        const auto index = queued.front();
        queued.pop_front();
        auto& b = buffers[index];
        // Must come before the description is built from acting, or a due control would show one
        // frame late.
        take_due_controls_locked(sequence_now);
        const frame_desc desc{active.pixelformat, active.width,     active.height,
                              active.bytesperline, active.sizeimage, acting};
        const auto size = std::min<std::size_t>(active.sizeimage, b.length);
        // Runs with the mutex held, so a slow pattern holds up the camera's requests.
        pattern->fill(b.mapping.bytes().first(size), desc, sequence_now);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        b.last = {};
        // A set size changes only the header; the frame itself is drawn in full.
        b.last.bytesused = reported_bytes_used != 0 ? reported_bytes_used : static_cast<std::uint32_t>(size);
        // The header holds 32 bits of the number, while the pattern received all 64.
        b.last.sequence = static_cast<std::uint32_t>(sequence_now);
        b.last.field = V4L2_FIELD_NONE;
        b.last.timestamp = {now.tv_sec, now.tv_nsec / 1000};
        b.state = buffer_state::done;
        // Queued before the signal, so a woken client finds the frame.
        done.push_back(index);
        ++delivered;
        signal_locked();
    }
};

namespace {

struct open_handle {
    // Keeps the camera's state alive until the descriptor is closed, even after its sim_camera is
    // gone; requests then answer ENODEV.
    std::shared_ptr<sim_camera::impl> camera;
    // Shared because lookups hand out copies of the handle, and all requests on a descriptor must
    // count in one place.
    std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);
};

// Every simulated camera by path, and every open simulated descriptor.
struct registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<sim_camera::impl>> cameras;
    std::map<int, open_handle> handles;

    static registry& instance()
    {
        static registry r;
        return r;
    }

    // Returns an owner and lets go of the registry's mutex, so the caller can lock the camera next
    // without breaking the lock order.
    std::shared_ptr<sim_camera::impl> camera(const std::string& path)
    {
        std::lock_guard lock(mutex);
        const auto it = cameras.find(path);
        return it == cameras.end() ? nullptr : it->second;
    }

    std::optional<open_handle> handle(int fd)
    {
        std::lock_guard lock(mutex);
        const auto it = handles.find(fd);
        return it == handles.end() ? std::nullopt : std::optional(it->second);
    }
};

std::atomic<std::size_t> g_live_mappings{0};

int fail_with(int err)
{
    errno = err;
    return -1;
}

int sim_open(const char* path, int)
{
    auto camera = registry::instance().camera(path);
    if (camera == nullptr)
        return fail_with(ENOENT);
    std::lock_guard lock(camera->mutex);
    if (camera->open_errno != 0)
        return fail_with(camera->open_errno);
    // The kernel removes the node of an unplugged camera.
    if (camera->unplugged)
        return fail_with(ENOENT);
    // A real descriptor gives a number that is unique in the process and can be polled.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return -1;
    {
        auto& reg = registry::instance();
        std::lock_guard reg_lock(reg.mutex);
        reg.handles[fd] = open_handle{camera};
    }
    camera->open_fds.push_back(fd);
    // Earlier signals did not reach this new descriptor, so finished frames already waiting are
    // announced to it.
    if (!camera->done.empty())
        camera->signal_locked();
    return fd;
}

int sim_close(int fd)
{
    auto handle = registry::instance().handle(fd);
    if (!handle)
        return fail_with(EBADF);
    {
        std::lock_guard lock(handle->camera->mutex);
        std::erase(handle->camera->open_fds, fd);
        auto& reg = registry::instance();
        std::lock_guard reg_lock(reg.mutex);
        // Erased before the close: the kernel may give the number out again at once, and a later
        // erase could remove the entry of a new open.
        reg.handles.erase(fd);
    }
    return ::close(fd);
}

int sim_ioctl(int fd, unsigned long request, void* arg)
{
    auto handle = registry::instance().handle(fd);
    if (!handle)
        return fail_with(EBADF);
    auto& camera = *handle->camera;
    // Counts a request that arrives while another on the same descriptor is still inside. It must
    // come before the mutex, which would put the two in line and hide the overlap.
    if (handle->in_flight->fetch_add(1) != 0)
        camera.overlaps.fetch_add(1);
    // Lowers the count on every way out, the early returns included.
    struct leave {
        std::atomic<int>& count;
        ~leave() { count.fetch_sub(1); }
    } leave_guard{*handle->in_flight};

    const auto delay = std::chrono::microseconds(camera.delay_us.load());
    // Sleeps without the mutex, so frames and other requests go on meanwhile.
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);

    std::lock_guard lock(camera.mutex);
    const auto req = static_cast<std::uint32_t>(request);
    // Logged before any refusal, so requests that fail or follow a script are counted too.
    camera.log.push_back(req);
    if (camera.unplugged)
        return fail_with(ENODEV);
    // Each request uses up one step of its script. A fail step gives its error, a value step its
    // result and errno without touching the camera, and any other kind goes on to normal handling.
    if (auto it = camera.scripts.find(req); it != camera.scripts.end() && !it->second.empty()) {
        const auto step = it->second.front();
        it->second.pop_front();
        if (step.what == script_step::kind::fail)
            return fail_with(step.err);
        if (step.what == script_step::kind::value) {
            errno = step.err;
            return step.result;
        }
    }
    // Checked after the script, so a scripted answer does not need an argument; the handlers read
    // arg unchecked.
    if (arg == nullptr)
        return fail_with(EFAULT);
    const int err = camera.handle_locked(req, arg);
    return err == 0 ? 0 : fail_with(err);
}

int sim_poll(pollfd* fds, nfds_t count, int timeout_ms)
{
    return ::poll(fds, count, timeout_ms);   // the descriptors are real eventfds
}

void* sim_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset)
{
    auto handle = registry::instance().handle(fd);
    if (!handle) {
        errno = EBADF;
        return MAP_FAILED;
    }
    std::lock_guard lock(handle->camera->mutex);
    const auto& buffers = handle->camera->buffers;
    for (std::uint32_t i = 0; i < buffers.size(); ++i) {
        const auto& b = buffers[i];
        // The offset must be exactly the one QUERYBUF gave, and the length at most the buffer's;
        // otherwise no buffer matches and the call ends with EINVAL.
        if (static_cast<off_t>(b.offset) != offset || length > b.length)
            continue;
        if (std::find(handle->camera->unmappable.begin(), handle->camera->unmappable.end(), i)
            != handle->camera->unmappable.end()) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        // Maps from the start of this buffer's own memfd, not at the caller's offset.
        void* mapped = ::mmap(addr, length, prot, flags, b.memfd.get(), 0);
        if (mapped != MAP_FAILED)
            g_live_mappings.fetch_add(1);
        return mapped;
    }
    errno = EINVAL;
    return MAP_FAILED;
}

int sim_munmap(void* addr, std::size_t length)
{
    const int rc = ::munmap(addr, length);
    // Takes one off per successful call, so live_mappings is right only if each mapping is
    // released whole in one call.
    if (rc == 0)
        g_live_mappings.fetch_sub(1);
    return rc;
}

// The functions fill the table by position, so their order must be that of its fields.
constexpr v4l2drv::sys_io k_sim_io{sim_open, sim_close, sim_ioctl, sim_poll, sim_mmap, sim_munmap};

} // namespace

sim_camera::sim_camera(std::string path, sim_config config)
    : m_impl(std::make_shared<impl>(std::move(path), std::move(config)))
{
    auto& reg = registry::instance();
    std::lock_guard lock(reg.mutex);
    // Replaces a camera already at this path for later opens; descriptors of the old one keep
    // working on it.
    reg.cameras[m_impl->path] = m_impl;
}

sim_camera::~sim_camera()
{
    {
        auto& reg = registry::instance();
        std::lock_guard lock(reg.mutex);
        // A newer camera may have taken the path over.
        if (auto it = reg.cameras.find(m_impl->path); it != reg.cameras.end() && it->second == m_impl)
            reg.cameras.erase(it);
    }
    // Runs after the registry's mutex is released, since it takes the camera's. Descriptors still
    // open are woken and then get ENODEV.
    unplug();
}

const v4l2drv::sys_io& sim_camera::io() noexcept
{
    return k_sim_io;
}

std::size_t sim_camera::live_mappings() noexcept
{
    return g_live_mappings.load();
}

const std::string& sim_camera::path() const noexcept
{
    return m_impl->path;
}

void sim_camera::script(std::uint32_t request, std::vector<script_step> steps)
{
    std::lock_guard lock(m_impl->mutex);
    auto& queue = m_impl->scripts[request];
    // Adds to steps still waiting, so several calls build one script.
    queue.insert(queue.end(), steps.begin(), steps.end());
}

void sim_camera::set_open_errno(int err)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->open_errno = err;
}

void sim_camera::set_ioctl_delay(std::chrono::microseconds delay)
{
    // A request that is already sleeping keeps its old delay.
    m_impl->delay_us.store(delay.count());
}

void sim_camera::set_pattern(std::shared_ptr<frame_pattern> pattern)
{
    std::lock_guard lock(m_impl->mutex);
    // The lock keeps a frame from being drawn half with each pattern. The pattern must not be
    // null, as frames are drawn through it unchecked.
    m_impl->pattern = std::move(pattern);
}

void sim_camera::unplug()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->stop_streaming_locked();
    m_impl->unplugged = true;
    // Stopping signals only when a stream was running, so this wakes pollers of an idle camera
    // too; their next request then gets ENODEV.
    m_impl->signal_locked();
}

void sim_camera::pause_frames(bool paused)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->paused = paused;
}

void sim_camera::fail_mmap(std::uint32_t buffer_index)
{
    std::lock_guard lock(m_impl->mutex);
    // Stays in force for this index when the buffers are requested anew.
    m_impl->unmappable.push_back(buffer_index);
}

void sim_camera::set_max_buffers(std::uint32_t count)
{
    std::lock_guard lock(m_impl->mutex);
    // Takes effect at the next REQBUFS; buffers that exist are kept.
    m_impl->max_buffers = count;
}

void sim_camera::set_reported_bytes_used(std::uint32_t bytes)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->reported_bytes_used = bytes;
}

std::vector<std::uint32_t> sim_camera::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->log;
}

std::size_t sim_camera::call_count(std::uint32_t request) const
{
    std::lock_guard lock(m_impl->mutex);
    return static_cast<std::size_t>(std::count(m_impl->log.begin(), m_impl->log.end(), request));
}

void sim_camera::clear_requests()
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->log.clear();
}

std::size_t sim_camera::overlaps() const
{
    return m_impl->overlaps.load();
}

std::size_t sim_camera::open_descriptors() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->open_fds.size();
}

std::int32_t sim_camera::control_value(std::uint32_t id) const
{
    std::lock_guard lock(m_impl->mutex);
    const auto* control = m_impl->find_control(id);
    // An unknown id gives 0, which cannot be told from a control whose value is 0.
    return control ? control->value : 0;
}

void sim_camera::set_control_value(std::uint32_t id, std::int32_t value)
{
    std::lock_guard lock(m_impl->mutex);
    if (auto* control = m_impl->find_control(id)) {
        // Skips the range, read-only and delay rules of a request, as when the camera changes a
        // control itself. Delayed writes still pending are applied later and replace the value in
        // the frames.
        control->value = value;
        m_impl->set_acting_locked({id, value});
    }
}

v4l2_pix_format sim_camera::active_format() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->active;
}

v4l2_fract sim_camera::active_interval() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->interval;
}

std::vector<recorded_mapping> sim_camera::mappings() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->mapped;
}

std::uint64_t sim_camera::frames_delivered() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->delivered;
}

std::uint64_t sim_camera::frames_dropped() const
{
    std::lock_guard lock(m_impl->mutex);
    // Frames that came due with no buffer queued; those held back by a pause are not among them.
    return m_impl->dropped;
}

} // namespace v4l2_sim

/*
 * Asks a capture device through its device_node which formats, sizes, rates and controls it has,
 * and keeps a current setting that is edited in memory first. Construction fills the lists,
 * filters them and then adopts the device's active format, in that order, because the later steps
 * look things up in the lists. After that, size, rate and offset methods work on cached values
 * under one mutex, while binning, offset and centring setters also send a control to the driver.
 * write copies the current setting and sends it as format, then interval. The driver's answer is
 * kept apart from the current setting and serves only payload_size.
 */
#include "v4l2_device/format_state.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "gds_helper/log.h"
#include "v4l2_device/driver_error.h"
#include "v4l2_device/log_category.h"
#include "v4l2_device/pixel_format_table.h"

namespace v4l2drv {

namespace {

constexpr std::uint32_t k_binning_id = 0x07F2D925;
// The candidates for one axis are tried in this order, and probe_controls binds the first one the
// driver answers for.
constexpr std::uint32_t k_offset_x_ids[] = {0x07F2D927, 0x07F2D218};
constexpr std::uint32_t k_offset_y_ids[] = {0x07F2D928, 0x07F2D219};
constexpr std::uint32_t k_auto_center_id = 0x07F2D220;

// The fraction is kept beside the rate because write sends the fraction, not the float. An
// interval of 1/30 becomes 30 fps, and 1001/30000 becomes about 29.97 fps.
FormatState::fps_entry make_fps_entry(std::uint32_t numerator, std::uint32_t denominator) noexcept
{
    // A zero interval would be an infinite rate; such an entry counts as 0 fps.
    const float fps = numerator == 0 ? 0.0F : static_cast<float>(denominator) / static_cast<float>(numerator);
    return {fps, numerator, denominator};
}

// Keeps the list ascending, which enumerate relies on when it takes back() as the largest value.
// Adding 1280 to {640, 1920} puts it in the middle; adding it again changes nothing.
void insert_sorted_unique(std::vector<std::int64_t>& list, std::int64_t value)
{
    const auto it = std::lower_bound(list.begin(), list.end(), value);
    if (it == list.end() || *it != value)
        list.insert(it, value);
}

// find_frame_rate depends on this ascending order for its front, back and binary search steps.
// Entries with equal fps, such as 1/30 and 2/60, keep the driver's order.
void sort_by_fps(std::vector<FormatState::fps_entry>& rates)
{
    std::stable_sort(rates.begin(), rates.end(), [](const auto& a, const auto& b) { return a.fps < b.fps; });
}

// The FourCC's characters for a log line; the driver chose them, so only
// printable ASCII is shown.
std::string fourcc_text(std::uint32_t fourcc)
{
    std::string text;
    // V4L2 packs the first character into the lowest byte, so reading upwards from shift 0 gives
    // the text in its usual order, "YUYV" for instance.
    for (int shift = 0; shift < 32; shift += 8) {
        const auto c = static_cast<unsigned char>((fourcc >> shift) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return text;
}

} // namespace

// The node must not be null. enumerate has to run before query_active_format, which needs the
// offered formats, the sensor size and the auto-centre flag. With an unclaimed node each listing
// loop ends at its first request, because ioctl answers an error.
FormatState::FormatState(std::shared_ptr<device_node> node) : m_node(std::move(node))
{
    if (!m_node->claimed())
        (void)m_node->claim();   // a failed claim shows as empty lists
    enumerate();
    query_active_format();
}

// The first matching table row wins. The answer 0 doubles as "no conversion", and callers store it
// as such, so several formats may share pixel format 0.
std::uint32_t FormatState::v4l2_to_pfnc(std::uint32_t fourcc)
{
    for (const auto& entry : fourcc_pfnc_table)
        if (entry.fourcc == fourcc)
            return entry.pfnc;
    return 0;
}

// Looks at the list as it stands now. During enumeration the answer is final only after
// keep_only_bayer_formats has run.
bool FormatState::offers(std::uint32_t fourcc) const noexcept
{
    return std::any_of(m_formats.begin(), m_formats.end(), [fourcc](const auto& f) { return f.fourcc == fourcc; });
}

void FormatState::log_unconverted_format(std::uint32_t fourcc) const
{
    if (offers(fourcc)) {
        BRUMO_LOG(spdlog::level::info, k_category,
                  "FourCC {} ('{}') has no PFNC value: offered raw with pixel format 0", fourcc,
                  fourcc_text(fourcc));
        return;
    }
    BRUMO_LOG(spdlog::level::err, k_category, "FourCC {} not in conversion table!", fourcc);
}

void FormatState::enumerate()
{
    std::vector<std::uint32_t> unconverted;
    // The driver marks the end of its list by failing the first index past it. Any other failure
    // ends the list in the same way, keeping what was found so far.
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!m_node->ioctl(VIDIOC_ENUM_FMT, &desc))
            break;
        // The nested listing also adds to m_widths, m_heights and m_rates. This happens before the
        // Bayer filter, so those lists cover formats that the filter later drops.
        format_entry format{desc.pixelformat, v4l2_to_pfnc(desc.pixelformat), enumerate_sizes(desc.pixelformat)};
        if (format.pfnc == 0)
            unconverted.push_back(format.fourcc);
        m_pfnc_list.push_back(format.pfnc);
        // Sizes of equal width keep the driver's order, which decides the fallback in select_size
        // when several heights share one width.
        std::stable_sort(format.sizes.begin(), format.sizes.end(),
                         [](const auto& a, const auto& b) { return a.width < b.width; });
        m_formats.push_back(std::move(format));
    }
    keep_only_bayer_formats();
    // Only now is it known which of them stay offered.
    for (const std::uint32_t fourcc : unconverted)
        log_unconverted_format(fourcc);
    // A device without any discrete size has no sensor size to speak of.
    m_sensor_width = m_widths.empty() ? 0 : static_cast<std::uint32_t>(m_widths.back());
    // Width and height are maxima taken separately and need not belong to one listed size:
    // 1920x1080 together with 1600x1200 gives a sensor of 1920x1200.
    m_sensor_height = m_heights.empty() ? 0 : static_cast<std::uint32_t>(m_heights.back());
    probe_controls();
}

std::vector<FormatState::size_entry> FormatState::enumerate_sizes(std::uint32_t fourcc)
{
    std::vector<size_entry> sizes;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = fourcc;
        if (!m_node->ioctl(VIDIOC_ENUM_FRAMESIZES, &size))
            break;
        // Only a discrete answer fills size.discrete; the other types use a different member of
        // the same union. A format with no discrete size stays listed with an empty size list, so
        // select_size and the rate lookup find nothing for it.
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
            continue;
        const auto width = size.discrete.width;
        const auto height = size.discrete.height;
        insert_sorted_unique(m_widths, width);
        insert_sorted_unique(m_heights, height);
        sizes.push_back({width, height, enumerate_rates(fourcc, width, height)});
    }
    return sizes;
}

std::vector<FormatState::fps_entry> FormatState::enumerate_rates(std::uint32_t fourcc, std::uint32_t width,
                                                                 std::uint32_t height)
{
    std::vector<fps_entry> rates;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = fourcc;
        interval.width = width;
        interval.height = height;
        if (!m_node->ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval))
            break;
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE)
            continue;
        const auto entry = make_fps_entry(interval.discrete.numerator, interval.discrete.denominator);
        // The comparison covers the fraction as well as the fps, so 1/30 and 2/60 count as two
        // entries. The device-wide list drops exact repeats, while the list for this size keeps
        // whatever the driver reported.
        if (std::find(m_rates.begin(), m_rates.end(), entry) == m_rates.end()) {
            m_rates.push_back(entry);
            sort_by_fps(m_rates);
        }
        rates.push_back(entry);
    }
    sort_by_fps(rates);
    return rates;
}

// A camera that offers Bayer data offers only that: the service's own colour
// processing starts from the raw sensor data.
void FormatState::keep_only_bayer_formats()
{
    // Without a single Bayer format nothing is removed, and the device keeps its full list.
    if (std::none_of(m_pfnc_list.begin(), m_pfnc_list.end(), is_bayer_pfnc))
        return;
    // Both lists got one entry per format in the same order and are filtered by the same test, so
    // they still match index by index.
    std::erase_if(m_formats, [](const format_entry& f) { return !is_bayer_pfnc(f.pfnc); });
    std::erase_if(m_pfnc_list, [](std::uint32_t pfnc) { return !is_bayer_pfnc(pfnc); });
}

// Writes out only on success. A control that was not found therefore keeps id 0, the mark that
// read_offset and write_offset test for.
bool FormatState::query_control(std::uint32_t id, bound_control& out)
{
    v4l2_queryctrl query{};
    query.id = id;
    if (!m_node->ioctl(VIDIOC_QUERYCTRL, &query))
        return false;
    out = {id, query.minimum, query.maximum, query.step, query.default_value};
    return true;
}

void FormatState::probe_controls()
{
    bound_control binning;
    // Candidates outside the driver's limits are dropped: with a range of 1 to 4, a candidate of 8
    // would not be offered. The control can thus be available while the value list is empty, which
    // offers_binning checks for.
    m_binning_available = query_control(k_binning_id, binning);
    if (m_binning_available)
        for (const auto factor : binning_candidates())
            if (factor >= binning.minimum && factor <= binning.maximum)
                m_binning_values.push_back(factor);

    // The flag ends up telling whether a Y control was found; the X and Y
    // controls come in pairs on the maker's cameras.
    m_offsets_available = false;
    for (const auto id : k_offset_x_ids)
        if (query_control(id, m_offset_x)) {
            m_offsets_available = true;
            break;
        }
    m_offsets_available = false;
    for (const auto id : k_offset_y_ids)
        if (query_control(id, m_offset_y)) {
            m_offsets_available = true;
            break;
        }

    bound_control auto_center;
    m_auto_center_available = query_control(k_auto_center_id, auto_center);
    if (!m_auto_center_available)
        return;
    // The id stays 0 when the control is missing, and get_auto_center and set_auto_center use that
    // to answer not_implemented. A failed first read only leaves the cached value at 0.
    m_auto_center_id = k_auto_center_id;
    if (auto value = m_node->get_ctrl(k_auto_center_id); value)
        m_auto_center_value = static_cast<std::uint32_t>(*value);
}

// Both requests must succeed before m_current is filled. If either fails, it stays all zero, with
// no half-read mixture of format and rate.
void FormatState::query_active_format()
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (auto result = m_node->ioctl(VIDIOC_G_FMT, &format); !result) {
        BRUMO_LOG(spdlog::level::err, k_category, "Error while querying video format. {}", result.error().message());
        return;
    }
    // Must come before the lock below, since remember_driver_format takes the same non-recursive
    // mutex.
    remember_driver_format(format);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (auto result = m_node->ioctl(VIDIOC_G_PARM, &parm); !result) {
        BRUMO_LOG(spdlog::level::err, k_category, "Failed to get frame rate. {}", result.error().message());
        return;
    }
    const auto& frame = parm.parm.capture.timeperframe;
    const auto rate = make_fps_entry(frame.numerator, frame.denominator);
    const std::uint32_t pfnc = v4l2_to_pfnc(format.fmt.pix.pixelformat);
    // An offered format was reported when the formats were listed.
    if (pfnc == 0 && !offers(format.fmt.pix.pixelformat))
        log_unconverted_format(format.fmt.pix.pixelformat);
    std::lock_guard lock(m_mutex);
    m_current = {format.fmt.pix.pixelformat, pfnc, format.fmt.pix.width,
                 format.fmt.pix.height, rate.fps, rate.numerator, rate.denominator};
    // Fills only the cached offsets, which read_offset answers from when the camera centres by
    // itself; nothing is sent to the device.
    if (m_auto_center_available)
        center_offsets_locked();
}

std::expected<void, std::error_code> FormatState::write()
{
    current_format target;
    {
        // The lock covers just the flag check and the copy. Holding it further would deadlock in
        // remember_driver_format and make readers wait for device requests.
        std::lock_guard lock(m_mutex);
        if (m_stream_running) {
            BRUMO_LOG(spdlog::level::err, k_category, "Stream is still running!");
            return std::unexpected(driver_error(driver_status::stream_running));
        }
        target = m_current;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = target.width;
    format.fmt.pix.height = target.height;
    format.fmt.pix.pixelformat = target.fourcc;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // The driver may change the structure to the nearest format it supports. That answer goes to
    // m_driver_format, while m_current keeps what was asked for.
    if (!m_node->ioctl(VIDIOC_S_FMT, &format)) {
        BRUMO_LOG(spdlog::level::err, k_category, "Error while setting format '{}'",
                  std::system_category().message(errno));
        return std::unexpected(driver_error(driver_status::generic_error));
    }
    remember_driver_format(format);
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {target.numerator, target.denominator};
    // The interval follows the format because a driver may reset it when a new format is set. If
    // this request fails, the new format has already been applied.
    if (!m_node->ioctl(VIDIOC_S_PARM, &parm)) {
        BRUMO_LOG(spdlog::level::err, k_category, "Failed to set frame rate\n");
        return std::unexpected(driver_error(driver_status::generic_error));
    }
    return {};
}

// The filter leaves either nothing but Bayer formats or none, so one match speaks for the whole
// list.
bool FormatState::has_bayer_format() const noexcept
{
    return std::any_of(m_pfnc_list.begin(), m_pfnc_list.end(), is_bayer_pfnc);
}

// Callers must not hold m_mutex, as it is locked here.
void FormatState::remember_driver_format(const v4l2_format& format)
{
    std::lock_guard lock(m_mutex);
    m_driver_format = {format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height,
                       format.fmt.pix.sizeimage};
}

std::uint32_t FormatState::payload_size() const
{
    current_format format;
    driver_format reported;
    {
        // Both are copied under one lock, so the comparison below sees a matching pair.
        std::lock_guard lock(m_mutex);
        format = m_current;
        reported = m_driver_format;
    }
    // A format outside the conversion table (YUYV, say) has no bit depth to
    // compute from; without the driver's size every frame of it would count
    // as wrong-size and be dropped.
    if (pfnc_bits_per_pixel(format.pfnc) == 0) {
        // The reported size may belong to an earlier setting. After the driver reported YUYV
        // 1280x720 with 1843200 bytes, selecting 640x480 makes this answer 0 until write obtains a
        // new report.
        const bool same = reported.fourcc == format.fourcc && reported.width == format.width &&
                          reported.height == format.height;
        return same ? reported.size_image : 0;
    }
    // Each line is rounded down to whole bytes before it is multiplied by the height. At 12 bits
    // and 1920x1080, a line has 2880 bytes and the frame 3110400. The 64-bit type keeps the
    // product from wrapping before the limit is applied.
    const std::uint64_t line = std::uint64_t{pfnc_bits_per_pixel(format.pfnc)} * format.width / 8;
    // A size beyond 32 bits cannot be a frame; saturate rather than wrap to a small one.
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(line * format.height, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<FormatState::fps_entry> FormatState::current_frame_rates() const
{
    std::lock_guard lock(m_mutex);
    return current_frame_rates_locked();
}

// The caller must hold m_mutex because m_current is read. Formats are matched by PFNC value, and
// the search goes on past one that lacks the size, since several formats can share a value such as
// 0.
std::vector<FormatState::fps_entry> FormatState::current_frame_rates_locked() const
{
    for (const auto& format : m_formats) {
        if (format.pfnc != m_current.pfnc)
            continue;
        for (const auto& size : format.sizes)
            if (size.width == m_current.width && size.height == m_current.height)
                return size.rates;
    }
    return {};
}

// Call after the format or size has changed. The range is replaced each time, but the current rate
// moves only when it lies outside. With 15 to 60 fps offered, a current 120 becomes 60, while 40
// stays. An empty rate list leaves both untouched.
void FormatState::update_fps_range()
{
    std::lock_guard lock(m_mutex);
    const auto rates = current_frame_rates_locked();
    if (rates.empty()) {
        BRUMO_LOG(spdlog::level::err, k_category, "Empty fps list. This should not happen.");
        return;
    }
    const auto by_fps = [](const fps_entry& a, const fps_entry& b) { return a.fps < b.fps; };
    const fps_entry slowest = *std::min_element(rates.begin(), rates.end(), by_fps);
    const fps_entry fastest = *std::max_element(rates.begin(), rates.end(), by_fps);
    m_fps_range = {slowest.fps, fastest.fps};
    const fps_entry* clamped = m_current.fps < slowest.fps ? &slowest : m_current.fps > fastest.fps ? &fastest : nullptr;
    if (clamped == nullptr)
        return;
    // The fraction has to move together with the rate, or write would still send the old interval.
    m_current.fps = clamped->fps;
    m_current.numerator = clamped->numerator;
    m_current.denominator = clamped->denominator;
}

// Only looks up a rate and leaves m_current alone. Requests at or beyond either end get the end
// rate, so the steps below deal with values strictly between the slowest and the fastest.
std::expected<FormatState::fps_entry, std::error_code> FormatState::find_frame_rate(float fps) const
{
    std::lock_guard lock(m_mutex);
    const auto rates = current_frame_rates_locked();
    if (rates.empty())
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (fps >= rates.back().fps)
        return rates.back();
    if (rates.front().fps >= fps)
        return rates.front();
    const auto exact = std::find_if(rates.begin(), rates.end(), [fps](const auto& r) { return r.fps == fps; });
    if (exact != rates.end())
        return *exact;
    const auto above = std::lower_bound(rates.begin(), rates.end(), fps,
                                        [](const fps_entry& r, float value) { return r.fps < value; });
    // Between two offered rates: move to the neighbour on the side of the change.
    if (above == rates.end())
        return rates.back();
    // With 15, 30 and 60 offered, a request for 40 gives 30 when the current rate is 60, and 60
    // when it is 15. Taking one fixed neighbour would leave small steps in the other direction
    // without effect.
    if (m_current.fps > fps && above != rates.begin())
        return *std::prev(above);
    return *above;
}

std::error_code FormatState::select_size(std::uint32_t width, std::uint32_t height)
{
    // Exactly one dimension must be given. With both or neither set, nothing changes and the call
    // reports success.
    if ((width == 0) == (height == 0))
        return {};
    std::lock_guard lock(m_mutex);
    const auto format = std::find_if(m_formats.begin(), m_formats.end(),
                                     [this](const auto& f) { return f.pfnc == m_current.pfnc; });
    if (format == m_formats.end())
        return std::make_error_code(std::errc::invalid_argument);
    std::vector<const size_entry*> candidates;
    for (const auto& size : format->sizes)
        if (width != 0 ? size.width == width : size.height == height)
            candidates.push_back(&size);
    if (candidates.empty())
        return std::make_error_code(std::errc::invalid_argument);
    // The fallback is the last match. In a choice by height that is the widest size, as the list
    // ascends by width; in a choice by width it is the last one the driver listed.
    const size_entry* chosen = candidates.back();
    if (candidates.size() > 1) {
        // Keep the other dimension when the format offers it.
        const auto keeps = std::find_if(candidates.begin(), candidates.end(), [&](const size_entry* s) {
            // From 1280x720, a request for width 1920 picks 1920x720 over 1920x1080 if both are
            // offered.
            return width != 0 ? s->height == m_current.height : s->width == m_current.width;
        });
        if (keeps != candidates.end())
            chosen = *keeps;
    }
    // Only the size changes here. Rate range and offsets still belong to the old size until
    // update_fps_range and clamp_offsets, or center_offsets, are called.
    m_current.width = chosen->width;
    m_current.height = chosen->height;
    return {};
}

void FormatState::center_offsets()
{
    std::lock_guard lock(m_mutex);
    center_offsets_locked();
}

// Needs m_mutex held and changes only the cache. A 1280x720 image on a 1920x1080 sensor gets
// offsets 320 and 180; an odd remainder rounds down.
void FormatState::center_offsets_locked()
{
    // A current size beyond the listed sensor size centres at 0 rather than
    // wrapping around.
    const auto centre = [](std::uint32_t sensor, std::uint32_t size) {
        return static_cast<std::int32_t>(sensor > size ? (sensor - size) / 2 : 0);
    };
    m_offset_x_value = centre(m_sensor_width, m_current.width);
    m_offset_y_value = centre(m_sensor_height, m_current.height);
}

void FormatState::clamp_offsets()
{
    std::lock_guard lock(m_mutex);
    const auto clamp = [](std::int32_t value, std::uint32_t sensor, std::uint32_t size) {
        // The difference is taken in signed 64 bits, so a size larger than the sensor gives a
        // negative number that is raised to 0. That also keeps the upper bound from falling below
        // the lower one, which std::clamp requires. For sensor 1920 and width 1280 the limit is
        // 640, and a cached 800 becomes 640.
        const std::int64_t limit = std::max<std::int64_t>(std::int64_t{sensor} - std::int64_t{size}, 0);
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, limit));
    };
    m_offset_x_value = clamp(m_offset_x_value, m_sensor_width, m_current.width);
    m_offset_y_value = clamp(m_offset_y_value, m_sensor_height, m_current.height);
}

// On failure out keeps its old value. A negative control value comes out as its unsigned 32-bit
// pattern, so -1 reads as 4294967295.
std::error_code FormatState::read_control(std::uint32_t id, std::uint32_t& out)
{
    auto value = m_node->get_ctrl(id);
    if (!value)
        return value.error();
    out = static_cast<std::uint32_t>(*value);
    return {};
}

// Not cached: each call asks the driver, and a camera without the control answers with that
// request's error.
std::error_code FormatState::get_binning(std::uint32_t& out)
{
    return read_control(k_binning_id, out);
}

std::error_code FormatState::set_binning(std::uint32_t value)
{
    if (auto result = m_node->set_ctrl(k_binning_id, static_cast<std::int32_t>(value)); !result)
        return result.error();
    return {};
}

// With an auto-centre control the cache answers, and this comes before the id test, so even an
// axis without its own control gets a value. Otherwise the driver is asked. The cache is passed by
// reference so that it is read only once the lock is held.
std::error_code FormatState::read_offset(const bound_control& control, const std::int32_t& cache,
                                         std::uint32_t& out)
{
    if (m_auto_center_available) {
        std::lock_guard lock(m_mutex);
        out = static_cast<std::uint32_t>(cache);
        return {};
    }
    if (control.id == 0)
        return driver_error(driver_status::not_implemented);
    return read_control(control.id, out);
}

std::error_code FormatState::write_offset(const bound_control& control, std::uint32_t value, std::int32_t& cache)
{
    if (control.id == 0)
        return driver_error(driver_status::not_implemented);
    // The device comes first and the cache follows only on success, so a refused value never shows
    // up as the offset. The mutex is not held during the request.
    if (auto result = m_node->set_ctrl(control.id, static_cast<std::int32_t>(value)); !result)
        return result.error();
    std::lock_guard lock(m_mutex);
    cache = static_cast<std::int32_t>(value);
    return {};
}

std::error_code FormatState::get_offset_x(std::uint32_t& out)
{
    return read_offset(m_offset_x, m_offset_x_value, out);
}

std::error_code FormatState::set_offset_x(std::uint32_t value)
{
    return write_offset(m_offset_x, value, m_offset_x_value);
}

std::error_code FormatState::get_offset_y(std::uint32_t& out)
{
    return read_offset(m_offset_y, m_offset_y_value, out);
}

std::error_code FormatState::set_offset_y(std::uint32_t value)
{
    return write_offset(m_offset_y, value, m_offset_y_value);
}

// The id is fixed after construction and needs no lock. A successful read also refreshes the
// cached value; a failed one changes neither the cache nor out.
std::error_code FormatState::get_auto_center(std::uint32_t& out)
{
    if (m_auto_center_id == 0)
        return driver_error(driver_status::not_implemented);
    std::uint32_t value = 0;
    if (auto ec = read_control(m_auto_center_id, value); ec)
        return ec;
    std::lock_guard lock(m_mutex);
    m_auto_center_value = value;
    out = value;
    return {};
}

std::error_code FormatState::set_auto_center(std::uint32_t value)
{
    if (m_auto_center_id == 0)
        return driver_error(driver_status::not_implemented);
    if (auto result = m_node->set_ctrl(m_auto_center_id, static_cast<std::int32_t>(value)); !result)
        return result.error();
    // Once the camera centres the image, the old cached offsets no longer apply, and read_offset
    // would keep answering them. Switching centring off leaves the cached offsets as they are.
    // center_offsets locks the mutex itself, so it must not be held here.
    if (value != 0)
        center_offsets();
    return {};
}

FormatState::current_format FormatState::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

// Stores the setting without checking it against the lists; the device sees it only with the next
// write.
void FormatState::set_current(const current_format& format)
{
    std::lock_guard lock(m_mutex);
    m_current = format;
}

bool FormatState::stream_running() const
{
    std::lock_guard lock(m_mutex);
    return m_stream_running;
}

// Only records the state so that write can refuse; it neither starts nor stops a stream.
void FormatState::set_stream_running(bool running)
{
    std::lock_guard lock(m_mutex);
    m_stream_running = running;
}

FormatState::fps_range FormatState::frame_rate_range() const
{
    std::lock_guard lock(m_mutex);
    return m_fps_range;
}

// Leaves the current rate alone, unlike update_fps_range, which also moves it into the range.
void FormatState::set_frame_rate_range(fps_range range)
{
    std::lock_guard lock(m_mutex);
    m_fps_range = range;
}

// Reads both values under one lock, so X and Y come from the same update when centring or clamping
// changes them together.
std::pair<std::int32_t, std::int32_t> FormatState::cached_offsets() const
{
    std::lock_guard lock(m_mutex);
    return {m_offset_x_value, m_offset_y_value};
}

std::uint32_t FormatState::cached_auto_center() const
{
    std::lock_guard lock(m_mutex);
    return m_auto_center_value;
}

// A request number contains the size of its structure, so these checks stop the build if a kernel
// header lays one out differently. In 0xC0405602, 0xC0 means read and write, 0x40 is 64 bytes,
// 0x56 is the letter V and 0x02 the request.
static_assert(VIDIOC_ENUM_FMT == 0xC0405602);
static_assert(VIDIOC_ENUM_FRAMESIZES == 0xC02C564A);
static_assert(VIDIOC_ENUM_FRAMEINTERVALS == 0xC034564B);
static_assert(VIDIOC_QUERYCTRL == 0xC0445624);
// The 0xD0 here is 208 bytes, the size of v4l2_format with 8-byte pointers, so a 32-bit build
// fails at this line.
static_assert(VIDIOC_G_FMT == 0xC0D05604 && VIDIOC_S_FMT == 0xC0D05605);
static_assert(VIDIOC_G_PARM == 0xC0CC5615 && VIDIOC_S_PARM == 0xC0CC5616);

} // namespace v4l2drv

#include "v4l2_device/impl/v4l2_device.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "gds_helper/log.h"
#include "gds_helper/log_escape.h"
#include "v4l2_device/device_name.h"
#include "v4l2_device/log_category.h"
#include "v4l2_device/unplug_monitor.h"
#include "v4l2_device/uvc_extension.h"

namespace v4l2drv::impl {

namespace {

constexpr std::uint32_t k_extension_unit_id_prefix = 0x7F2D;

// Every log line of the device starts with this. A USB device chooses its
// own product and serial strings, so they are escaped here once: a line
// feed in them must not forge log lines, nor an escape code drive a terminal.
std::string make_prefix(const v4l2_device_info& info)
{
    using gds_helper::log::escaped;
    if (!info.product_name.empty() && !info.serial_number.empty())
        return fmt::format("|{} ({})|", escaped(info.product_name), escaped(info.serial_number));
    return fmt::format("|v4l2@{}.{}|", escaped(info.device_node), escaped(info.serial_number));
}

} // namespace

v4l2_device::v4l2_device(const v4l2_device_info& info, v4l2_device_platform platform)
    : m_platform(std::move(platform)),
      m_stream_channel(std::make_shared<gds_service::shm_stream_channel>(info.id)),
      m_info(info),
      m_name(make_device_name(info)),
      m_prefix(make_prefix(info)),
      m_node(std::make_shared<device_node>(info.device_node, *m_platform.io))
{
    // The node is claimed only while the device is read; every step that
    // fails has logged why and leaves a device with fewer features.
    (void)m_node->claim();
    read_card_name();
    if (!has_extension_controls() && !load_extension_unit())
        BRUMO_LOG(spdlog::level::warn, k_category,
                  "Unable to load uvc extension unit. Device will not have full functionality.");
    (void)index_properties();
    m_format_state = std::make_shared<FormatState>(m_node);
    (void)m_node->close();
}

v4l2_device::~v4l2_device()
{
    // The capture thread first: it copies out of the node's buffers into
    // the channel. Then the monitor, whose callback reaches the owner.
    (void)stream_channel_stop();
    stop_unplug_monitor();
}

void v4l2_device::set_device_lost_callback(std::function<void()> callback)
{
    std::lock_guard lock(m_open_mutex);
    m_device_lost_callback = std::move(callback);
}

void v4l2_device::read_card_name()
{
    v4l2_capability cap{};
    if (!m_node->ioctl(VIDIOC_QUERYCAP, &cap))
        return;
    // The driver need not terminate a name that fills the field.
    const auto* card = reinterpret_cast<const char*>(cap.card);
    m_card_name.assign(card, ::strnlen(card, sizeof cap.card));
}

bool v4l2_device::has_extension_controls()
{
    v4l2_queryctrl query{};
    std::uint32_t previous = 0;
    for (;;) {
        query = {};
        query.id = previous | V4L2_CTRL_FLAG_NEXT_CTRL;
        if (!m_node->ioctl(VIDIOC_QUERYCTRL, &query))
            return false;
        if ((query.id >> 12) == k_extension_unit_id_prefix)
            return true;
        // A driver that does not move on would keep us here forever.
        if (query.id <= previous)
            return false;
        previous = query.id;
    }
}

bool v4l2_device::load_extension_unit()
{
    const message_sink report = [this](const std::string& message) {
        BRUMO_LOG(spdlog::level::info, k_category, "{} {}", m_prefix, gds_helper::log::escaped(message));
    };
    const message_sink warn = [this](const std::string& message) {
        BRUMO_LOG(spdlog::level::warn, k_category, "{} {}", m_prefix, gds_helper::log::escaped(message));
    };
    const auto file = read_uvc_extension_file(m_info.product_id, m_platform.extension_dirs
                                                                     ? *m_platform.extension_dirs
                                                                     : uvc_extension_search_dirs(),
                                              report);
    if (!file) {
        BRUMO_LOG(spdlog::level::warn, k_category, "{} Unable to determine uvc extension file", m_prefix);
        return false;
    }
    const auto mappings = parse_uvc_extension_text(file->text, report, warn, file->path);
    if (mappings.empty()) {
        BRUMO_LOG(spdlog::level::warn, k_category, "{} Unable to load uvc extension file", m_prefix);
        return false;
    }
    const message_sink error = [this](const std::string& message) {
        BRUMO_LOG(spdlog::level::err, k_category, "{} {}", m_prefix, gds_helper::log::escaped(message));
    };
    map_uvc_extension_controls(*m_node, mappings, report, error);
    return true;
}

std::expected<void, std::error_code> v4l2_device::claim()
{
    std::lock_guard lock(m_open_mutex);
    if (auto claimed = m_node->claim(); !claimed && !m_node->claimed()) {
        // Reporting a device as open whose node is not would let every later
        // request fail with "Device not open" instead of this cause.
        return std::unexpected(claimed.error());
    }
    stop_unplug_monitor();
    // Opened here, not on the monitor's thread: a camera pulled right after
    // its claim returned is still reported lost.
    auto monitor = open_unplug_monitor(*m_platform.udev);
    m_unplug_monitor = std::jthread(
        [this](std::stop_token stop, std::string devnode, std::unique_ptr<udev_monitor> opened) {
            watch_unplug_monitor(
                std::move(stop), devnode,
                [this] {
                    if (m_device_lost_callback)
                        m_device_lost_callback();
                },
                std::move(opened));
        },
        m_info.device_node, std::move(monitor));
    m_opened.store(true, std::memory_order_release);
    return {};
}

std::expected<void, std::error_code> v4l2_device::close_device()
{
    std::lock_guard lock(m_open_mutex);
    if (!m_opened.load(std::memory_order_acquire))
        return {};
    stop_unplug_monitor();
    m_opened.store(false, std::memory_order_release);
    (void)m_node->close();
    return {};
}

void v4l2_device::stop_unplug_monitor()
{
    if (!m_unplug_monitor.joinable())
        return;
    m_unplug_monitor.request_stop();
    m_unplug_monitor.join();
}

std::expected<void, std::error_code> v4l2_device::add_format_nodes(gds_service::device_document_builder& builder,
                                                                   gds_shared::shm_software_properties& block)
{
    // The document's register map may outlive this device; its callbacks
    // hold the format state only weakly.
    return m_format_state->add_properties(builder, block, m_format_state);
}

std::expected<gds_service::shm_stream_channel*, std::error_code>
v4l2_device::prepare_stream_channel(std::optional<uid_t> client_user)
{
    std::lock_guard lock(m_stream_mutex);
    if (auto written = m_format_state->write(); !written)
        return std::unexpected(written.error());
    m_format_state->set_stream_running(true);
    const gds_service::shm_stream_channel::open_params params{m_format_state->payload_size(), k_channel_slots,
                                                              k_channel_ready_limit};
    if (auto ec = m_stream_channel->stream_open(params, client_user); ec)
        return std::unexpected(ec);
    m_slot_capacity = params.buffer_size;
    return m_stream_channel.get();
}

void v4l2_device::close_stream_channel()
{
    std::lock_guard lock(m_stream_mutex);
    // The capture thread is joined before the slots go away.
    (void)stream_channel_stop_locked();
    // A failed start leaves its buffers with the driver, which then refuses
    // every format change (EBUSY), so the next prepare would fail.
    if (!m_buffers.empty())
        (void)release_buffer();
    m_stream_channel->stream_close();
    m_slot_capacity = 0;
    m_format_state->set_stream_running(false);
}

} // namespace v4l2drv::impl

#pragma once
// The service's object for one V4L2 video node: the node itself, the format
// state, the features built from the node's controls, the mapped capture
// buffers with the capture thread that copies frames into the device's
// stream channel, and, while the device is open, the unplug monitor.
// Construction reads the device once with the node claimed only meanwhile;
// claim and close_device open and release it for clients.
// Thread-safe: claim and close_device are serialised with each other, and the
// stream operations with each other; node requests are serialised by the
// node. The lost callback runs on the monitor thread and must not call
// close_device.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <linux/videodev2.h>
#include <sys/types.h>

#include "gds_helper/unique_mapping.h"
#include "gds_service/shm_stream_channel.h"
#include "v4l2_device/control_mapping.h"
#include "v4l2_device/device_node.h"
#include "v4l2_device/format_state.h"
#include "v4l2_device/impl/v4l2_property.h"
#include "v4l2_device/sys_io.h"
#include "v4l2_device/udev_api.h"
#include "v4l2_device/v4l2_device_info.h"

namespace v4l2drv::impl {

// What the device reaches the platform through. The defaults are the real
// platform; tests put stand-ins here.
struct v4l2_device_platform {
    const sys_io* io = &system_io();
    const udev_api* udev = &system_udev();
    // The folders searched for extension-unit files; nothing: the standard ones.
    std::optional<std::vector<std::string>> extension_dirs;
    // How long the capture thread waits for one frame.
    std::chrono::microseconds frame_wait = std::chrono::seconds(2);
};

class v4l2_device {
public:
    static constexpr std::uint64_t k_buffers_requested = 10;
    static constexpr std::uint64_t k_channel_slots = 6;
    static constexpr std::uint64_t k_channel_ready_limit = 3;
    // Menu indexes asked for per control. The driver's maximum is the
    // firmware's word: a maximum of INT32_MAX would mean two billion
    // requests. uvcvideo menus hold at most 32 entries and the standard V4L2
    // menus a few dozen, so 256 is far above any real menu and still bounds
    // a hostile one to a fraction of a millisecond.
    static constexpr std::int64_t k_menu_index_limit = 256;
    // The capture thread's name as system tools show it (at most 15 characters).
    static constexpr const char* k_capture_thread_name = "v4l2-capture";

    explicit v4l2_device(const v4l2_device_info& info, v4l2_device_platform platform = {});
    ~v4l2_device();
    v4l2_device(const v4l2_device&) = delete;
    v4l2_device& operator=(const v4l2_device&) = delete;

    std::string_view log_prefix() const noexcept { return m_prefix; }
    const std::string& name() const noexcept { return m_name; }
    const v4l2_device_info& info() const noexcept { return m_info; }
    // The driver's name of the device (VIDIOC_QUERYCAP); empty when the
    // node could not be asked.
    const std::string& card_name() const noexcept { return m_card_name; }
    bool opened() const noexcept { return m_opened.load(std::memory_order_acquire); }
    const std::vector<v4l2_property>& properties() const noexcept { return m_properties; }
    const std::shared_ptr<FormatState>& format_state() const noexcept { return m_format_state; }
    bool streaming() const noexcept { return m_streaming.load(std::memory_order_acquire); }
    bool trigger_mode() const noexcept { return m_trigger_mode.load(std::memory_order_relaxed); }

    // Installed by the owner right after construction, before the first claim.
    void set_device_lost_callback(std::function<void()> callback);

    // Claims the node and starts the unplug monitor (a running one is
    // replaced). A node that cannot be opened answers the node's error and
    // leaves the device closed.
    std::expected<void, std::error_code> claim();
    // Stops the monitor and releases the node; does not touch a stream.
    std::expected<void, std::error_code> close_device();

    // Adds the image-format and frame-rate features to a device document
    // (see FormatState::add_properties). Once this device and its format
    // state are gone, their registers answer driver_status::device_not_open; the block
    // must outlive the document.
    std::expected<void, std::error_code> add_format_nodes(gds_service::device_document_builder& builder,
                                                          gds_shared::shm_software_properties& block);

    // Applies the pending format, marks the stream running and opens the
    // stream channel with slots of the payload size; with a client user, the
    // slots and their semaphore are that user's alone.
    std::expected<gds_service::shm_stream_channel*, std::error_code>
    prepare_stream_channel(std::optional<uid_t> client_user = std::nullopt);
    // Stops a running capture first, so no frame is copied into a slot that
    // is being unmapped, then closes the channel.
    void close_stream_channel();
    bool stream_channel_is_open() const { return m_stream_channel->open_info().has_value(); }

    // Maps and queues the buffers, switches streaming on and starts the
    // capture thread. A running stream is refused with driver_status::stream_running.
    std::expected<void, std::error_code> stream_channel_start();
    // Stops the capture thread, switches streaming off and frees the
    // buffers; always succeeds.
    std::expected<void, std::error_code> stream_channel_stop();

private:
    struct mapped_buffer {
        std::uint32_t index = 0;            // the V4L2 buffer index
        gds_helper::unique_mapping mapping;
    };

    // Construction.
    void read_card_name();
    bool has_extension_controls();
    bool load_extension_unit();
    std::expected<void, std::error_code> index_properties();
    std::expected<void, std::error_code> create_properties(const std::vector<v4l2_queryctrl>& controls);
    void add_boolean(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row);
    void add_integer(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row);
    void add_float(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row);
    void add_enum(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row);
    void add_bool_as_enum(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row);
    void add_command(const v4l2_queryctrl& ctrl, const v4l2::v4l2_genicam_mapping& row);
    std::vector<v4l2::menu_entry> query_menu(const v4l2_queryctrl& ctrl);
    void report_inconsistent_range(const v4l2_queryctrl& ctrl) const;

    // Capture.
    std::expected<void, std::error_code> stream_channel_stop_locked();
    std::expected<void, std::error_code> alloc_buffer(std::uint64_t count);
    bool release_buffer();
    void queue_buffer(std::uint32_t index);
    // What one dequeue came to: a frame taken (delivered or dropped), no
    // frame, no done buffer yet although the wait said readable, or a device
    // that is gone and will never deliver again.
    enum class frame_outcome { taken, missed, not_ready, device_gone };
    frame_outcome get_frame();
    void report_wrong_size(std::uint64_t size);
    void stream(std::stop_token stop);
    const mapped_buffer* find_buffer(std::uint32_t index) const noexcept;
    void stop_unplug_monitor();

    const v4l2_device_platform m_platform;
    std::function<void()> m_device_lost_callback;   // set before the monitor starts; read only on it
    std::vector<v4l2_property> m_properties;        // fixed after construction
    std::shared_ptr<gds_service::shm_stream_channel> m_stream_channel;
    std::atomic<bool> m_streaming{false};
    std::atomic<bool> m_trigger_mode{false};
    const std::int32_t m_timeout_limit = 5;
    std::uint64_t m_expected_size = 0;      // written only while no capture thread runs
    std::atomic<std::uint64_t> m_slot_capacity{0};  // payload bytes per slot of the open channel
    std::vector<mapped_buffer> m_buffers;   // written only while no capture thread runs
    bool m_wrong_size_reported = false;     // since the capture thread started; only that thread uses it
    v4l2_device_info m_info;
    std::string m_name;
    std::string m_prefix;
    std::string m_card_name;
    std::shared_ptr<device_node> m_node;
    std::shared_ptr<FormatState> m_format_state;
    std::atomic<bool> m_opened{false};
    std::mutex m_open_mutex;                // serialises claim and close_device; guards m_unplug_monitor
    std::mutex m_stream_mutex;              // serialises the stream operations; guards m_capture_thread
    // Last: stopped and joined before the state they use goes.
    std::jthread m_unplug_monitor;
    std::jthread m_capture_thread;
};

} // namespace v4l2drv::impl

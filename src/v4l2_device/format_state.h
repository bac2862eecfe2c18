#pragma once
// What one V4L2 capture device can deliver and what it is set to deliver:
// its pixel formats with their discrete frame sizes and intervals (read once
// at construction), the maker's binning and offset controls, and the current
// format. The current format changes only here and reaches the device when a
// stream starts (write). Thread-safe: the lists are fixed after construction,
// and the current format, the stream flag, the rate range and the cached
// offsets are guarded by the state's own mutex, so register writes and the
// capture thread never race.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <linux/videodev2.h>

#include "v4l2_device/device_node.h"

namespace gds_service {
class device_document_builder;
}
namespace gds_shared {
struct shm_software_properties;
}
namespace genicam_gen {
struct Category;
struct registry_feature;
}

namespace v4l2drv {

class FormatState {
public:
    struct fps_entry {
        float fps = 0.0F;               // denominator / numerator, in single precision
        std::uint32_t numerator = 0;    // seconds per frame = numerator / denominator
        std::uint32_t denominator = 0;

        bool operator==(const fps_entry&) const = default;
    };
    struct size_entry {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::vector<fps_entry> rates;   // ascending fps
    };
    struct format_entry {
        std::uint32_t fourcc = 0;
        std::uint32_t pfnc = 0;         // 0: not in the conversion table
        std::vector<size_entry> sizes;  // ascending width
    };
    struct current_format {
        std::uint32_t fourcc = 0;
        std::uint32_t pfnc = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        float fps = 0.0F;
        std::uint32_t numerator = 0;
        std::uint32_t denominator = 0;

        bool operator==(const current_format&) const = default;
    };
    struct bound_control {
        std::uint32_t id = 0;           // 0: no such control
        std::int32_t minimum = 0;
        std::int32_t maximum = 0;
        std::int32_t step = 0;
        std::int32_t default_value = 0;
    };
    struct fps_range {
        float minimum = 0.0F;
        float maximum = 0.0F;
    };

    // Claims the node unless it is claimed, lists formats and controls, and
    // reads the active format.
    explicit FormatState(std::shared_ptr<device_node> node);
    FormatState(const FormatState&) = delete;
    FormatState& operator=(const FormatState&) = delete;

    // The PFNC value of a FourCC; 0 when it has none. The format state logs
    // each such FourCC once it knows whether the device offers it raw.
    static std::uint32_t v4l2_to_pfnc(std::uint32_t fourcc);

    // Sends the current format, then the current frame interval. Refused
    // with driver_status::stream_running while a stream runs.
    std::expected<void, std::error_code> write();

    bool has_bayer_format() const noexcept;
    // The bytes of one frame of the current format. A format without a PFNC
    // bit depth (a FourCC outside the table) takes the image size the driver
    // last reported for exactly this format and size, 0 when it reported none.
    std::uint32_t payload_size() const;
    std::vector<fps_entry> current_frame_rates() const;
    void update_fps_range();
    // The offered rate nearest to fps on the side of the change; invalid
    // argument when the current format and size offer none.
    std::expected<fps_entry, std::error_code> find_frame_rate(float fps) const;
    // Changes the current size by width (height 0) or by height (width 0);
    // invalid argument when the current format offers no such size.
    std::error_code select_size(std::uint32_t width, std::uint32_t height);
    void center_offsets();
    void clamp_offsets();

    std::error_code get_binning(std::uint32_t& out);
    std::error_code set_binning(std::uint32_t value);
    std::error_code get_offset_x(std::uint32_t& out);
    std::error_code set_offset_x(std::uint32_t value);
    std::error_code get_offset_y(std::uint32_t& out);
    std::error_code set_offset_y(std::uint32_t value);
    std::error_code get_auto_center(std::uint32_t& out);
    std::error_code set_auto_center(std::uint32_t value);

    // Adds the pixel-format, size, frame-rate, sensor-size and (where the
    // camera has the controls) binning and offset features with their
    // registers to a device document. The frame-rate and size registers
    // also write the frame period into the block, which must outlive the
    // document. With the owner (which must hold this state) the registers
    // keep only a weak reference, and once the state is gone they answer
    // driver_status::device_not_open instead of reaching it; without it the caller keeps
    // the state alive as long as the document.
    std::expected<void, std::error_code> add_properties(gds_service::device_document_builder& builder,
                                                        gds_shared::shm_software_properties& block,
                                                        const std::shared_ptr<FormatState>& owner);
    std::expected<void, std::error_code> add_properties(gds_service::device_document_builder& builder,
                                                        gds_shared::shm_software_properties& block);

    // What the feature registers do on a write. Pixel format: any value is
    // taken; its FourCC is the table's, else the first offered format's
    // with that value, else 0. Width and height: invalid argument when the
    // current pixel format has no such size; when the new size moves the
    // current rate into its range, the new rate's frame period goes into
    // the block (if one is given).
    void write_pixel_format(std::uint32_t pfnc);
    std::error_code write_width(std::uint32_t width, gds_shared::shm_software_properties* block = nullptr);
    std::error_code write_height(std::uint32_t height, gds_shared::shm_software_properties* block = nullptr);
    // The offered rate the request lands on becomes current and is answered.
    std::expected<fps_entry, std::error_code> write_frame_rate(float fps);
    // Microseconds per frame, whole; 33333 for a rate of 0 or below.
    static double frame_period_us(float fps) noexcept;

    current_format current() const;
    void set_current(const current_format& format);
    bool stream_running() const;
    void set_stream_running(bool running);
    fps_range frame_rate_range() const;
    void set_frame_rate_range(fps_range range);
    // Cached offsets X and Y.
    std::pair<std::int32_t, std::int32_t> cached_offsets() const;
    std::uint32_t cached_auto_center() const;

    // Fixed after construction.
    const std::vector<format_entry>& formats() const noexcept { return m_formats; }
    const std::vector<std::uint32_t>& pfnc_list() const noexcept { return m_pfnc_list; }
    const std::vector<std::int64_t>& widths() const noexcept { return m_widths; }
    const std::vector<std::int64_t>& heights() const noexcept { return m_heights; }
    const std::vector<fps_entry>& rates() const noexcept { return m_rates; }
    std::uint32_t sensor_width() const noexcept { return m_sensor_width; }
    std::uint32_t sensor_height() const noexcept { return m_sensor_height; }
    bool binning_available() const noexcept { return m_binning_available; }
    const std::vector<std::int64_t>& binning_values() const noexcept { return m_binning_values; }
    bool offsets_available() const noexcept { return m_offsets_available; }
    bool auto_center_available() const noexcept { return m_auto_center_available; }
    const bound_control& offset_x_control() const noexcept { return m_offset_x; }
    const bound_control& offset_y_control() const noexcept { return m_offset_y; }
    const std::shared_ptr<device_node>& node() const noexcept { return m_node; }

private:
    void enumerate();
    std::vector<size_entry> enumerate_sizes(std::uint32_t fourcc);
    std::vector<fps_entry> enumerate_rates(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height);
    void keep_only_bayer_formats();
    // Info for a FourCC without a PFNC value that stays offered (raw), the
    // error line for one that is not offered at all.
    void log_unconverted_format(std::uint32_t fourcc) const;
    bool offers(std::uint32_t fourcc) const noexcept;
    void probe_controls();
    bool query_control(std::uint32_t id, bound_control& out);
    void query_active_format();
    std::vector<fps_entry> current_frame_rates_locked() const;
    void center_offsets_locked();
    std::error_code read_control(std::uint32_t id, std::uint32_t& out);
    std::error_code write_offset(const bound_control& control, std::uint32_t value, std::int32_t& cache);
    std::error_code read_offset(const bound_control& control, const std::int32_t& cache, std::uint32_t& out);
    std::error_code write_size(std::uint32_t width, std::uint32_t height, gds_shared::shm_software_properties* block);

    // How the register callbacks reach this state: through the owner's weak
    // reference, or plainly when the caller vouches for the lifetime. Null
    // once the owned state is gone.
    class state_handle {
    public:
        explicit state_handle(std::weak_ptr<FormatState> owner) : m_owner(std::move(owner)) {}
        explicit state_handle(FormatState* plain) : m_plain(plain) {}
        std::shared_ptr<FormatState> lock() const;

    private:
        std::weak_ptr<FormatState> m_owner;
        FormatState* m_plain = nullptr;
    };

    // The steps of add_properties, in document order.
    using builder_ref = gds_service::device_document_builder&;
    std::expected<void, std::error_code> add_features(builder_ref builder, gds_shared::shm_software_properties& block,
                                                      const state_handle& self);
    std::expected<void, std::error_code> add_pixel_format_feature(builder_ref builder, genicam_gen::Category& category,
                                                                  const state_handle& self);
    std::expected<void, std::error_code> add_size_features(builder_ref builder, genicam_gen::Category& category,
                                                           gds_shared::shm_software_properties& block,
                                                           const state_handle& self);
    // The rate range of the current format and the frame period the pipeline starts with.
    void start_frame_rate_range(gds_shared::shm_software_properties& block);
    std::expected<void, std::error_code> add_frame_rate_feature(builder_ref builder, genicam_gen::Category& category,
                                                                gds_shared::shm_software_properties& block,
                                                                const state_handle& self);
    static std::vector<genicam_gen::registry_feature> frame_rate_rows(gds_shared::shm_software_properties& block,
                                                                      const state_handle& self);
    std::expected<void, std::error_code> add_binning_features(builder_ref builder, genicam_gen::Category& category,
                                                              const state_handle& self);
    std::expected<void, std::error_code> add_offset_features(builder_ref builder, genicam_gen::Category& category,
                                                             const state_handle& self);
    // One offset feature: its control, registers, invalidators (the second
    // only with automatic centring) and the state's accessors.
    struct offset_axis {
        bool offered = false;
        std::string_view name;
        std::string_view reg;
        std::string_view max_reg;
        const bound_control* control = nullptr;
        std::array<std::string_view, 2> invalidators;
        std::error_code (FormatState::*get)(std::uint32_t&) = nullptr;
        std::error_code (FormatState::*set)(std::uint32_t) = nullptr;
        bool horizontal = false;
    };
    std::vector<genicam_gen::registry_feature> offset_rows(const offset_axis& axis,
                                                           const state_handle& self) const;
    // The registers of the features that limit the size.
    std::vector<std::string_view> binning_and_offset_registers() const;
    void add_auto_center_feature(builder_ref builder, genicam_gen::Category& category, const state_handle& self);
    std::expected<void, std::error_code> add_sensor_size_features(builder_ref builder, genicam_gen::Category& category);
    // Binning with at least one factor to offer.
    bool offers_binning() const noexcept { return m_binning_available && !m_binning_values.empty(); }
    // Each offset feature needs its own control; the maker's cameras may
    // have one without the other.
    bool offers_offset_x() const noexcept { return m_offset_x.id != 0; }
    bool offers_offset_y() const noexcept { return m_offset_y.id != 0; }
    void remember_driver_format(const v4l2_format& format);

    const std::shared_ptr<device_node> m_node;

    // Fixed after construction.
    std::vector<format_entry> m_formats;
    std::vector<std::uint32_t> m_pfnc_list;
    std::vector<std::int64_t> m_widths;
    std::vector<std::int64_t> m_heights;
    std::vector<fps_entry> m_rates;
    std::uint32_t m_sensor_width = 0;
    std::uint32_t m_sensor_height = 0;
    bool m_binning_available = false;
    std::vector<std::int64_t> m_binning_values;
    bool m_offsets_available = false;
    bool m_auto_center_available = false;
    bound_control m_offset_x;
    bound_control m_offset_y;
    std::uint32_t m_auto_center_id = 0;

    mutable std::mutex m_mutex;     // guards everything below
    current_format m_current;
    bool m_stream_running = false;
    fps_range m_fps_range;
    std::int32_t m_offset_x_value = 0;
    std::int32_t m_offset_y_value = 0;
    std::uint32_t m_auto_center_value = 0;
    // The last format the driver reported (active or just set), with its image size.
    struct driver_format {
        std::uint32_t fourcc = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t size_image = 0;
    } m_driver_format;
};

} // namespace v4l2drv

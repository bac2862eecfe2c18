#include "gds_gentl_producer/image_transform_state.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "gds_gentl_producer/debug_overlay.h"
#include "gds_gentl_producer/producer_settings.h"
#include "gds_helper/log.h"
#include "gds_shared/run_tagged_word.h"
#include "gds_shared/shm_software_properties.h"
#include "gentl_producer/Buffer.h"
#include "image_pipeline/auto/auto_pass.h"
#include "image_pipeline/img/fcc_names.h"

namespace gds_producer {

using gds_shared::load_field;
using gds_shared::store_field;
using gds_shared::post_completion;
using gds_shared::post_request;

namespace {

constexpr std::int64_t k_statistics_window_us = 3'000'000;
// Larger frames are left alone: the pipeline sizes its lines and images in
// 32 bits, and no camera comes near these.
constexpr std::size_t k_max_frame_side = std::size_t{1} << 20;
constexpr std::size_t k_max_frame_pixels = std::size_t{1} << 27;

// Ordered comparisons, so that a value that is not a number counts as the
// neutral one.
bool differs(float value, float neutral) noexcept
{
    return value < neutral || value > neutral;
}

std::int32_t to_int32(double value) noexcept
{
    if (std::isnan(value))
        return 0;
    if (value <= std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (value >= std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

// The low 32 bits, as the auto functions take positions and limits.
std::int32_t low_32(std::int64_t value) noexcept
{
    return static_cast<std::int32_t>(value);
}

std::int32_t low_32(std::uint64_t value) noexcept
{
    return static_cast<std::int32_t>(value);
}

// The camera's step of the exposure time in whole microseconds, as the
// regulator works in them; 0 for none.
std::int32_t camera_step(float increment) noexcept
{
    if (!(increment > 0.0f))
        return 0;
    return to_int32(std::ceil(increment));
}

float usable_gain_step(float increment) noexcept
{
    return std::isfinite(increment) && increment > 0.0f ? increment : 0.0f;
}

std::int32_t feature_mask_for(std::uint32_t optimization_level) noexcept
{
    switch (optimization_level) {
    case 1:
        return 0x1;
    case 2:
        return 0xF;
    default:
        return 0;
    }
}

double exposure_upper_limit(const gds_shared::shm_software_properties& block) noexcept
{
    const double interval = load_field(block.frame_interval_us);
    if (load_field(block.exposure_auto_upper_limit_auto) == 0 || interval == 0)
        return load_field(block.exposure_auto_upper_limit);
    auto limit = static_cast<float>(interval);
    const float increment = load_field(block.exposure_time_increment);
    if (increment != 0)
        limit -= std::fmod(limit, increment);
    return limit;
}

struct limits {
    double lower;
    double upper;
};

// A function's limits moved into its feature's range where the block gives
// one: the camera refuses a request beyond the range, and the function
// would rest short of where the feature can take it. A limit that is no
// number stays one, so that the pass reports the range as unusable.
limits within_feature(limits set, float feature_min, float feature_max) noexcept
{
    if (!std::isfinite(feature_min) || !std::isfinite(feature_max) || !(feature_min < feature_max))
        return set;
    const auto into = [&](double limit) -> double {
        if (limit < feature_min)
            return feature_min;
        if (limit > feature_max)
            return feature_max;
        return limit;
    };
    return {into(set.lower), into(set.upper)};
}

double frame_rate_of(const gds_shared::shm_software_properties& block) noexcept
{
    const double interval = load_field(block.frame_interval_us);
    if (std::isfinite(interval) && interval > 0)
        return 1'000'000.0 / interval;
    return 33.333;
}

// A frame's timestamp as the auto pass takes times; 0 (unknown) for one
// that no clock of the service gives.
std::int64_t frame_time(std::uint64_t timestamp_ns) noexcept
{
    return timestamp_ns <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(timestamp_ns)
               : 0;
}

// The runs of the functions whose passes last one frame, read when the pass
// begins and before any value it works from: a mode write after this read
// makes every request of the pass one of a former run.
struct pass_runs {
    std::uint32_t exposure = 0;
    std::uint32_t gain = 0;
    std::uint32_t iris = 0;
    std::uint32_t white_balance = 0;
};

pass_runs read_pass_runs(const gds_shared::shm_software_properties& block) noexcept
{
    return {gds_shared::load_run(block.exposure_auto_run), gds_shared::load_run(block.gain_auto_run),
            gds_shared::load_run(block.iris_auto_run), gds_shared::load_run(block.balance_white_auto_run)};
}

// `searching`: a search of this stream runs. The service marks a search
// running when a client writes Once and clears the mark on Off; the request
// is taken in one step, so that an Off lands either before it (nothing is
// taken) or after it (the next frame cancels the search). A search taken
// here carries the focus run read after the take, which is the run of the
// Once that asked for it or a later one.
void fill_focus_parameters(gds_shared::shm_software_properties& block, auto_alg::auto_params& params,
                           bool searching, std::uint32_t& focus_run) noexcept
{
    params.focus_speed = 500;
    params.focus_divisor = 4;
    if (!gds_shared::take_flag(block.focus_auto_once_request)) {
        if (searching && load_field(block.focus_auto_running) == 0)
            params.focus_cancel = 1;
        return;
    }
    focus_run = gds_shared::load_run(block.focus_auto_run);
    params.focus_once = 1;
    params.focus_min = low_32(load_field(block.focus_auto_lower_limit));
    params.focus_max = low_32(load_field(block.focus_auto_upper_limit));
    params.focus_divisor = low_32(load_field(block.focus_auto_step_divisor));
    params.focus_sweep = load_field(block.focus_auto_sweep_hint) != 0;
    if (load_field(block.auto_focus_roi_enable) == 0)
        return;
    const std::int32_t left = low_32(load_field(block.auto_focus_roi_left));
    const std::int32_t top = low_32(load_field(block.auto_focus_roi_top));
    params.focus_roi_a = {left, top};
    params.focus_roi_b = {static_cast<std::int32_t>(static_cast<std::uint32_t>(left)
                                                    + static_cast<std::uint32_t>(low_32(load_field(block.auto_focus_roi_width)))),
                          static_cast<std::int32_t>(static_cast<std::uint32_t>(top)
                                                    + static_cast<std::uint32_t>(low_32(load_field(block.auto_focus_roi_height))))};
}

} // namespace

auto_alg::auto_params auto_parameters(gds_shared::shm_software_properties& block,
                                      const GenTL::Producer::Buffer& buffer, bool focus_searching,
                                      std::uint32_t& focus_run)
{
    const auto& frame = buffer.frame();
    auto_alg::auto_params params{};
    params.frame_number = static_cast<std::int64_t>(frame.frame_id);
    params.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    params.capture_time_ns = frame_time(frame.timestamp);
    params.exposure_applied_ns = load_field(block.exposure_time_applied_ns);
    params.gain_applied_ns = load_field(block.gain_applied_ns);
    params.iris_applied_ns = load_field(block.iris_applied_ns);
    params.gain_auto = load_field(block.gain_auto) != 0;
    const limits gain = within_feature({load_field(block.gain_auto_lower_limit), load_field(block.gain_auto_upper_limit)},
                                       load_field(block.gain_min), load_field(block.gain_max));
    params.gain_min = static_cast<float>(gain.lower);
    params.gain_max = static_cast<float>(gain.upper);
    params.gain = load_field(block.gain);
    params.gain_in_db = 1;
    params.gain_db_per_doubling = 6.0f;
    params.gain_step = usable_gain_step(load_field(block.gain_increment));
    params.exposure_auto = load_field(block.exposure_auto) != 0;
    // Whole microseconds inside the limits.
    const limits exposure = within_feature({load_field(block.exposure_auto_lower_limit), exposure_upper_limit(block)},
                                           load_field(block.exposure_time_min), load_field(block.exposure_time_max));
    params.exposure_min = to_int32(std::ceil(exposure.lower));
    params.exposure_max = to_int32(std::floor(exposure.upper));
    params.exposure = to_int32(load_field(block.exposure_time));
    params.exposure_granularity = load_field(block.exposure_granularity);
    params.exposure_step = camera_step(load_field(block.exposure_time_increment));
    params.reference = load_field(block.exposure_auto_reference);
    params.exposure_request_waiting = load_field(block.exposure_time_request) != gds_shared::k_no_tagged_word;
    params.gain_request_waiting = load_field(block.gain_request) != gds_shared::k_no_tagged_word;
    params.iris_request_waiting = load_field(block.iris_request) != gds_shared::k_no_tagged_word;
    params.iris_auto = load_field(block.iris_auto) != 0;
    params.iris_min = low_32(load_field(block.iris_min));
    params.iris_max = low_32(load_field(block.iris_max));
    params.iris = low_32(load_field(block.iris));
    params.iris_by_frame_rate = load_field(block.iris_is_pwm) != 0;
    params.frame_rate = frame_rate_of(block);
    params.wb_software_applied = load_field(block.balance_ratio_software_applied) != 0;
    params.wb_gains[0] = load_field(block.balance_ratio_red);
    params.wb_gains[1] = load_field(block.balance_ratio_green);
    params.wb_gains[2] = load_field(block.balance_ratio_blue);
    params.wb_auto = load_field(block.balance_white_auto_continuous) != 0;
    params.wb_once = load_field(block.balance_white_auto_once) != 0;
    params.wb_temperature = 6500;
    params.wb_temperature_min = 3000;
    params.wb_temperature_max = 10000;
    if (load_field(block.color_transformation_enable) != 0) {
        params.color_matrix_enable = 1;
        for (std::size_t i = 0; i < 9; ++i)
            params.color_matrix[i] = load_field(block.color_transformation_matrix[i]);
    }
    params.focus = low_32(load_field(block.focus));
    params.focus_applied_ns = load_field(block.focus_applied_ns);
    fill_focus_parameters(block, params, focus_searching, focus_run);
    params.highlight_reduction = load_field(block.exposure_auto_highlight_reduction) != 0;
    params.pwl_reference = 0.5f;
    return params;
}

namespace {

// Whether the block's ratios are the ones this step applies and already
// equal the result, so that the service need not be woken for them. Camera
// ratios are requested anyway: the block only mirrors them.
bool already_applied(const gds_shared::shm_software_properties& block, const auto_alg::auto_result& result) noexcept
{
    return load_field(block.balance_ratio_software_applied) != 0 && load_field(block.balance_ratio_red) == result.wb_red
           && load_field(block.balance_ratio_green) == result.wb_green
           && load_field(block.balance_ratio_blue) == result.wb_blue;
}

// Stores what the pass asks for, each with the run of its function that
// the pass (or the focus search) began under; true when the service has to
// act.
bool post_auto_result(gds_shared::shm_software_properties& block, const auto_alg::auto_result& result,
                      const pass_runs& runs, std::uint32_t focus_run)
{
    bool posted = false;
    if (result.gain_changed && std::isfinite(result.gain)) {
        post_request(block.gain_request, runs.gain, result.gain);
        posted = true;
    }
    if (result.exposure_changed) {
        post_request(block.exposure_time_request, runs.exposure, static_cast<float>(result.exposure));
        posted = true;
    }
    if (result.iris_changed) {
        post_request(block.iris_request, runs.iris, result.iris);
        posted = true;
    }
    if (result.focus_changed) {
        post_request(block.focus_request, focus_run, result.focus);
        posted = true;
        if (!result.focus_busy)
            post_completion(block.focus_auto_done, focus_run);
    }
    const bool gains_finite = std::isfinite(result.wb_red) && std::isfinite(result.wb_green)
                              && std::isfinite(result.wb_blue);
    if (result.wb_changed && gains_finite) {
        // Requested even where this step applies the ratios itself: the pass
        // may end after a client switched the balance Off and set ratios of
        // its own, and only the service, under the lock its mode writes hold,
        // can tell whether the mode the pass ran under still holds.
        if (!already_applied(block, result)) {
            post_request(block.balance_ratio_red_request, runs.white_balance, result.wb_red);
            post_request(block.balance_ratio_green_request, runs.white_balance, result.wb_green);
            post_request(block.balance_ratio_blue_request, runs.white_balance, result.wb_blue);
            posted = true;
        }
        if (load_field(block.balance_white_auto_once) != 0 && !result.wb_once_busy) {
            post_completion(block.balance_white_auto_once_done, runs.white_balance);
            posted = true;
        }
    }
    return posted;
}

// Makes the stream's profile current for one frame, on every way out.
class current_profile {
public:
    explicit current_profile(img_pipe::transform_profiler* profile) noexcept
    {
        img_pipe::transform_profiler::set_current(profile);
    }
    ~current_profile() { img_pipe::transform_profiler::set_current(nullptr); }
    current_profile(const current_profile&) = delete;
    current_profile& operator=(const current_profile&) = delete;
};

} // namespace

image_transform_state::image_transform_state(gds_shared::shm_software_properties* block,
                                             transform_settings_source settings)
    : m_settings(std::move(settings)), m_pipeline(img_pipe::create_transform_state()), m_block(block),
      m_auto_state(auto_alg::create_auto_state(auto_alg::auto_create_params{2, 5, 100000}))
{
}

void image_transform_state::reset() noexcept
{
    m_statistics.window_start_us = -1;
    m_statistics.count = 0;
    m_statistics.accumulated_us = 0;
    m_statistics.rate = 0;
}

bool image_transform_state::auto_functions_wanted() const noexcept
{
    const auto& block = *m_block;
    return load_field(block.exposure_auto) != 0 || load_field(block.gain_auto) != 0
           || load_field(block.iris_auto) != 0 || load_field(block.balance_white_auto_continuous) != 0
           || load_field(block.balance_white_auto_once) != 0 || load_field(block.focus_auto_once_request) != 0
           || load_field(block.focus_auto_running) != 0;
}

bool image_transform_state::transform_wanted() const noexcept
{
    const auto& block = *m_block;
    if (load_field(block.contrast) != 0 || differs(load_field(block.gamma), 1.0f)
        || differs(load_field(block.saturation), 100.0f) || differs(load_field(block.hue), 0.0f)
        || load_field(block.sharpness) != 0 || load_field(block.denoise) != 0
        || load_field(block.color_transformation_enable) != 0 || load_field(block.tonemapping_enable) != 0)
        return true;
    if (load_field(block.balance_ratio_software_applied) == 0)
        return false;
    return differs(load_field(block.balance_ratio_red), 1.0f) || differs(load_field(block.balance_ratio_green), 1.0f)
           || differs(load_field(block.balance_ratio_blue), 1.0f);
}

bool image_transform_state::needs_transform() const noexcept
{
    if (m_block == nullptr)
        return false;
    const bool overlay = load_field(m_block->show_debug_overlay) != 0;
    if (load_field(m_block->software_transform_enable) == 0)
        return overlay;
    return overlay || auto_functions_wanted() || transform_wanted();
}

bool image_transform_state::run(const img::img_descriptor& frame, const GenTL::Producer::Buffer& buffer,
                                const stream_drop_counters& counters)
{
    if (m_block == nullptr)
        return false;
    const auto& fields = buffer.frame();
    const auto overlay = [&] {
        if (load_field(m_block->show_debug_overlay) != 0)
            draw_overlay(frame, fields.frame_id, fields.timestamp,
                         fields.payload_status != GenTL::Producer::Buffer::k_payload_incomplete, counters);
    };
    if (load_field(m_block->software_transform_enable) == 0) {
        overlay();
        return false;
    }
    const bool posted = auto_functions_wanted() && run_auto_functions(buffer, frame);
    overlay();
    // The service may have switched the transform off meanwhile.
    if (load_field(m_block->software_transform_enable) == 0)
        return posted;
    if (transform_wanted())
        apply_transform(frame);
    return posted;
}

bool image_transform_state::run_auto_functions(const GenTL::Producer::Buffer& buffer, const img::img_descriptor& frame)
{
    if (m_block == nullptr)
        return false;
    const pass_runs runs = read_pass_runs(*m_block);
    const auto_alg::auto_params params =
        auto_parameters(*m_block, buffer, m_auto_state->focus.running(), m_focus_run);
    auto_alg::auto_result result{};
    auto_alg::auto_pass(result, *m_auto_state, frame, params);
    // A search the client switched Off asks for nothing more, not even the
    // position it started from: the lens is the client's to set now.
    if (params.focus_cancel != 0)
        result.focus_changed = 0;
    report_range_faults(result.range_faults);
    return post_auto_result(*m_block, result, runs, m_focus_run);
}

void image_transform_state::report_range_faults(std::uint8_t faults)
{
    struct named_fault {
        std::uint8_t bit;
        const char* function;
    };
    static constexpr named_fault k_functions[] = {
        {auto_alg::range_fault_exposure, "exposure"}, {auto_alg::range_fault_gain, "gain"},
        {auto_alg::range_fault_iris, "iris"},         {auto_alg::range_fault_white_balance, "white balance"},
        {auto_alg::range_fault_focus, "focus"},
    };
    // Once per fault: a range that stays bad frame after frame is told once,
    // and again only after it was good in between.
    const std::uint8_t fresh = faults & static_cast<std::uint8_t>(~m_reported_range_faults);
    m_reported_range_faults = faults;
    for (const named_fault& f : k_functions)
        if ((fresh & f.bit) != 0)
            BRUMO_LOG(spdlog::level::warn, gds_helper::log::k_category_default,
                      "Software auto {} stopped: its limits give an empty or inverted range.", f.function);
}

void image_transform_state::refresh_pipe_parameters(const transform_settings& settings)
{
    const auto& block = *m_block;
    m_params.feature_mask = feature_mask_for(settings.optimization_level);
    m_params.max_concurrency = static_cast<std::int32_t>(
        std::min<std::uint32_t>(settings.max_concurrency, std::numeric_limits<std::int32_t>::max()));
    m_params.saturation = load_field(block.saturation) * 0.01f;
    m_params.hue = load_field(block.hue) * 0.0055555557f;
    m_params.contrast = load_field(block.contrast);
    m_params.sharpness = load_field(block.sharpness);
    m_params.denoise = load_field(block.denoise);
    m_params.gamma = load_field(block.gamma);
    m_params.color_matrix_enable = load_field(block.color_transformation_enable) != 0;
    if (m_params.color_matrix_enable) {
        for (std::size_t i = 0; i < 9; ++i)
            m_params.color_matrix[i] = load_field(block.color_transformation_matrix[i]);
    }
    m_params.tonemapping_enable = load_field(block.tonemapping_enable) != 0;
    if (m_params.tonemapping_enable) {
        m_params.tonemapping_intensity = load_field(block.tonemapping_intensity);
        m_params.tonemapping_global_brightness = load_field(block.tonemapping_global_brightness);
        m_params.tonemapping_fixed_factors = load_field(block.tonemapping_auto) == 0;
        if (m_params.tonemapping_fixed_factors) {
            const auto state = gds_shared::read_tonemapping_state(block);
            std::memcpy(m_params.tonemapping_factors, state.data(), sizeof m_params.tonemapping_factors);
        }
    }
    if (load_field(block.balance_ratio_software_applied) != 0) {
        m_params.white_balance_enable = 1;
        const float green = load_field(block.balance_ratio_green);
        m_params.white_balance_gains[0] = load_field(block.balance_ratio_red);
        m_params.white_balance_gains[1] = green;
        m_params.white_balance_gains[2] = load_field(block.balance_ratio_blue);
        m_params.white_balance_gains[3] = green;
    }
}

void image_transform_state::apply_transform(const img::img_descriptor& frame)
{
    if (m_block == nullptr)
        return;
    refresh_pipe_parameters(m_frame_settings);
    img_pipe::transform_result result{};
    if (!img_pipe::transform_pipe(*m_pipeline, frame, m_params, result) || !result.valid)
        return;
    m_params.tonemapping_enable = result.tonemapping_enable;
    m_params.tonemapping_fixed_factors = result.tonemapping_fixed_factors;
    m_params.tonemapping_intensity = result.tonemapping_intensity;
    m_params.tonemapping_global_brightness = result.tonemapping_global_brightness;
    std::memcpy(m_params.tonemapping_factors, result.tonemapping_factors, sizeof m_params.tonemapping_factors);
    if (m_params.tonemapping_fixed_factors)
        return;
    // Published for the service, which shows the factors in use.
    std::array<std::byte, 16> state;
    std::memcpy(state.data(), result.tonemapping_factors, state.size());
    gds_shared::write_tonemapping_state(*m_block, state);
}

void image_transform_state::draw_overlay(const img::img_descriptor& frame, std::uint64_t frame_id,
                                         std::uint64_t timestamp_ns, bool complete,
                                         const stream_drop_counters& counters)
{
    if (m_block == nullptr)
        return;
    const bool enabled = load_field(m_block->software_transform_enable) != 0;
    overlay_values values;
    values.counters = counters;
    values.frame_rate = m_statistics.rate;
    values.frame_id = frame_id;
    values.timestamp_ns = timestamp_ns;
    values.complete = complete;
    values.auto_active = enabled && auto_functions_wanted();
    values.transform_active = enabled && transform_wanted();
    values.mean_step_us = m_statistics.mean_us;
    draw_overlay_line(1, frame, producer_version_text());
    draw_overlay_line(2, frame, overlay_loss_row(values));
    draw_overlay_line(3, frame, overlay_frame_row(values));
    draw_overlay_line(4, frame, overlay_format_row(frame, values));
}

void image_transform_state::finish_profile_window(const transform_settings& settings)
{
    m_profile_lines.clear();
    for (const auto& line : img_pipe::format_profile_report(m_profiler.get())) {
        std::string text = fmt::format("prof: {}", line);
        if (settings.profiler_log)
            BRUMO_LOG(spdlog::level::info, gds_helper::log::k_category_default, "{}", text);
        if (settings.profiler_overlay)
            m_profile_lines.push_back(std::move(text));
    }
    img_pipe::transform_profiler::reset(m_profiler.get());
}

std::optional<img::img_descriptor> usable_frame_descriptor(const GenTL::Producer::Buffer& buffer) noexcept
{
    const auto& frame = buffer.frame();
    const img::fourcc_t fourcc = img::pfnc_to_fcc(frame.pixel_format);
    if (fourcc == 0 || frame.width == 0 || frame.height == 0 || buffer.base() == nullptr)
        return std::nullopt;
    if (frame.width > k_max_frame_side || frame.height > k_max_frame_side
        || frame.width * frame.height > k_max_frame_pixels)
        return std::nullopt;
    const auto buffer_size = static_cast<std::int32_t>(
        std::min<std::size_t>(buffer.size(), std::numeric_limits<std::int32_t>::max()));
    const img::img_type type{fourcc, static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height),
                             buffer_size};
    const img::img_descriptor descriptor = img::make_img_descriptor(type, buffer.base());
    if (descriptor.planes[0].pitch == 0 || descriptor.planes[0].data == nullptr)
        return std::nullopt;
    // The step reads and rewrites all the bytes the format and size need:
    // they must lie inside the buffer and hold this frame, not a former one.
    const std::int64_t needed = img_pipe::required_buffer_bytes(descriptor);
    if (needed <= 0 || static_cast<std::uint64_t>(needed) > buffer.size()
        || static_cast<std::uint64_t>(needed) > buffer.size_filled())
        return std::nullopt;
    return descriptor;
}

bool apply_software_transform_props(image_transform_state& state, GenTL::Producer::Buffer& buffer,
                                    const stream_drop_counters& counters)
{
    state.m_frame_settings = state.m_settings();
    const transform_settings& settings = state.m_frame_settings;
    if (!settings.profiler_overlay && !settings.profiler_log) {
        state.m_statistics.item_start_us = img_pipe::profiler_clock_us();
        bool posted = false;
        if (state.needs_transform()) {
            if (const auto frame = usable_frame_descriptor(buffer))
                posted = state.run(*frame, buffer, counters);
        }
        (void)state.m_statistics.update(k_statistics_window_us);
        return posted;
    }
    if (!state.m_profiler)
        state.m_profiler.reset(img_pipe::transform_profiler::create());
    bool posted = false;
    const auto frame = usable_frame_descriptor(buffer);
    {
        current_profile profile(state.m_profiler.get());
        state.m_statistics.item_start_us = img_pipe::profiler_clock_us();
        if (frame)
            posted = state.run(*frame, buffer, counters);
        if (state.m_statistics.update(k_statistics_window_us))
            state.finish_profile_window(settings);
    }
    // Drawn on the transformed frame, on every frame until the next report.
    if (frame) {
        std::int32_t row = 4;
        for (const auto& line : state.m_profile_lines)
            draw_overlay_line(row++, *frame, line);
    }
    return posted;
}

} // namespace gds_producer

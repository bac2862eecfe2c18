#pragma once
// The per-frame software step of one data stream: the software auto
// functions with their requests to the service, the debug overlay and the
// in-place transform of the delivered frame, as the device's
// software-property block asks on that frame. The block is shared with the service without a lock, so
// every field is read when it is tested. Used by the stream thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gds_gentl_producer/stream_drop_counters.h"
#include "image_pipeline/auto/auto_params.h"
#include "image_pipeline/auto/auto_state.h"
#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/pipe/pipe_params.h"
#include "image_pipeline/pipe/rate_counter.h"
#include "image_pipeline/profiler/transform_profiler.h"
#include "image_pipeline/pipe/transform_state.h"

namespace GenTL::Producer {
class Buffer;
}

namespace gds_shared {
struct shm_software_properties;
}

namespace gds_producer {

// The device's transform settings, read afresh for every frame.
struct transform_settings {
    std::uint32_t max_concurrency = 0;    // 0: the pool's default
    std::uint32_t optimization_level = 0; // 0 detected, 1 portable, 2 up to SSE4.2, 3 detected
    bool profiler_overlay = false;
    bool profiler_log = false;
};

using transform_settings_source = std::function<transform_settings()>;

class image_transform_state {
public:
    // `block` is the device's record, or null without one; it must outlive
    // the state.
    image_transform_state(gds_shared::shm_software_properties* block, transform_settings_source settings);
    image_transform_state(const image_transform_state&) = delete;
    image_transform_state& operator=(const image_transform_state&) = delete;

    // At every acquisition start: the statistics begin a new window.
    void reset() noexcept;

    // Whether the block asks for any work on a frame.
    bool needs_transform() const noexcept;
    // Auto functions and transform on a usable frame, as the block asks;
    // true when requests went into the block.
    bool run(const img::img_descriptor& frame, const GenTL::Producer::Buffer& buffer,
             const stream_drop_counters& counters);
    bool run_auto_functions(const GenTL::Producer::Buffer& buffer, const img::img_descriptor& frame);
    void apply_transform(const img::img_descriptor& frame);
    // Statistics rows 1 to 4 of the debug overlay.
    void draw_overlay(const img::img_descriptor& frame, std::uint64_t frame_id, std::uint64_t timestamp_ns,
                      bool complete, const stream_drop_counters& counters);

    // The step's state as the last frame left it.
    const img_pipe::pipe_params& pipe_parameters() const noexcept { return m_params; }
    const img_pipe::transform_state& pipeline() const noexcept { return *m_pipeline; }
    const img_pipe::rate_counter& statistics() const noexcept { return m_statistics; }
    const std::vector<std::string>& profile_lines() const noexcept { return m_profile_lines; }

private:
    friend bool apply_software_transform_props(image_transform_state& state, GenTL::Producer::Buffer& buffer,
                                               const stream_drop_counters& counters);

    bool auto_functions_wanted() const noexcept;
    bool transform_wanted() const noexcept;
    void refresh_pipe_parameters(const transform_settings& settings);
    // Logs each auto function that newly met an unusable range.
    void report_range_faults(std::uint8_t faults);
    void finish_profile_window(const transform_settings& settings);

    transform_settings_source m_settings;
    transform_settings m_frame_settings; // as read for the frame in work
    img_pipe::rate_counter m_statistics{};
    img_pipe::transform_state_ptr m_pipeline;
    img_pipe::pipe_params m_params{};
    gds_shared::shm_software_properties* m_block;
    auto_alg::auto_state_ptr m_auto_state;
    std::uint32_t m_focus_run = 0; // the run the running focus search began under
    std::uint8_t m_reported_range_faults = 0; // auto_alg::range_fault bits of the last pass
    img_pipe::transform_profiler_ptr m_profiler;
    std::vector<std::string> m_profile_lines;
};

// The auto pass's parameters for the frame in `buffer`, as the block gives
// them: the frame's timestamp stands for its capture, in the clock of the
// block's times of application. Takes the block's focus search request;
// `focus_searching`: a search of this stream runs, `focus_run`: the run a
// search taken here carries.
auto_alg::auto_params auto_parameters(gds_shared::shm_software_properties& block,
                                      const GenTL::Producer::Buffer& buffer, bool focus_searching,
                                      std::uint32_t& focus_run);

// The descriptor of the frame in `buffer`, or nothing when the step must
// leave it alone: no FourCC for its pixel format, a zero or oversized
// geometry, more bytes needed than the buffer holds, or fewer filled than
// the format and size need.
std::optional<img::img_descriptor> usable_frame_descriptor(const GenTL::Producer::Buffer& buffer) noexcept;

// The step on one filled buffer; true when requests were written into the
// block and the service must be told.
bool apply_software_transform_props(image_transform_state& state, GenTL::Producer::Buffer& buffer,
                                    const stream_drop_counters& counters);

} // namespace gds_producer

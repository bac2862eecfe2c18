/*
 * Picks the frames of a stream that get an auto pass, and creates and destroys the state kept
 * between them.
 */
#include "image_pipeline/auto/auto_state.h"

namespace auto_alg {

bool auto_schedule::admit(std::int64_t frame_number, std::int64_t time_ns) noexcept
{
    // A first run, a repeated frame number, or a number or clock that went back is admitted at
    // once. Past this test both differences below are positive or zero, so the unsigned casts
    // hold.
    const bool restart = frame_number == last_frame || last_run_time_ns == 0 || last_run_time_ns > time_ns
                      || frame_number < last_run_frame;
    if (!restart) {
        const std::uint64_t n = static_cast<std::uint64_t>(frame_number - last_run_frame);
        if (n < min_frames)
            return false;
        const std::uint64_t elapsed = static_cast<std::uint64_t>(time_ns - last_run_time_ns);
        // From min_frames on, either limit alone is enough to admit the frame.
        if (elapsed <= max_interval_ns && n <= max_frames)
            return false;
    }
    last_run_time_ns = time_ns;
    last_frame = frame_number;
    last_run_frame = frame_number;
    return true;
}

auto_state::auto_state(const auto_create_params& params) noexcept
{
    schedule.min_frames = params.min_frames;
    schedule.max_frames = params.max_frames;
    schedule.max_interval_ns = params.max_interval_ns;
}

auto_state* create_auto_state(const auto_create_params& params)
{
    return new auto_state(params);
}

void destroy_auto_state(auto_state* state) noexcept
{
    delete state;
}

} // namespace auto_alg

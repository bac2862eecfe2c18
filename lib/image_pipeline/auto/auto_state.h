/*
 * Holds what the auto functions carry from frame to frame: the pass schedule, the iris, settling
 * and focus states, the brightness references and the storage for samples. The state is made from
 * the creation parameters, which fill only the schedule, and is owned through auto_state_ptr.
 */
#pragma once
// The per-stream state of the auto functions, used by one stream thread.

#include <array>
#include <memory>

#include "image_pipeline/auto/auto_params.h"
#include "image_pipeline/auto/brightness_settling.h"
#include "image_pipeline/auto/exposure_regulator.h"
#include "image_pipeline/auto/focus_search.h"
#include "image_pipeline/auto/sample_buffer.h"

namespace auto_alg {

inline constexpr std::size_t k_int_sample_room = 4500;
inline constexpr std::size_t k_float_sample_room = 1500;

struct auto_schedule {
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
    std::uint64_t max_interval_ns = 0;
    std::int64_t last_frame = 0;
    std::int64_t last_run_frame = 0;
    // 0 stands for no run yet and makes admit take the next frame.
    std::int64_t last_run_time_ns = 0;

    // Whether this frame gets a pass; records it when it does.
    bool admit(std::int64_t frame_number, std::int64_t time_ns) noexcept;
};

struct auto_state {
    explicit auto_state(const auto_create_params& params) noexcept;
    // Not copyable, because samples is built on this object's own arrays.
    auto_state(const auto_state&) = delete;
    auto_state& operator=(const auto_state&) = delete;

    auto_schedule schedule;
    iris_controller iris;
    brightness_settling settling;
    std::int32_t applied_reference = 128;
    std::int32_t working_reference = 128;
    std::int32_t wb_temperature_countdown = 0;
    focus_search focus;
    std::array<int_sample, k_int_sample_room> int_room{};
    std::array<float_sample, k_float_sample_room> float_room{};
    // Must stay declared after both rooms: members are initialised in the order of declaration,
    // and this one is given the arrays.
    sample_buffer samples{int_room, float_room};
};

auto_state* create_auto_state(const auto_create_params& params);
void destroy_auto_state(auto_state* state) noexcept;

struct auto_state_deleter {
    void operator()(auto_state* state) const noexcept { destroy_auto_state(state); }
};
using auto_state_ptr = std::unique_ptr<auto_state, auto_state_deleter>;

} // namespace auto_alg

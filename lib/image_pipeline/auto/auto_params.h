#pragma once
// What the producer hands the auto pass for one frame, and what the pass
// answers. The producer zeroes the parameters before filling them.

#include <cstdint>

#include "image_pipeline/img/image_copy.h"

namespace auto_alg {

struct auto_create_params {
    std::uint32_t min_frames = 2;           // frames that must pass before the next pass
    std::uint32_t max_frames = 5;           // a pass runs after this many frames regardless of time
    std::uint64_t max_interval_ns = 100000; // a pass runs after this time regardless of frames
};

struct auto_params {
    std::int64_t frame_number = 0;
    std::int64_t time_ns = 0; // monotonic
    // When the frame was captured and when the service applied the last
    // request of each function, in one clock of the service's; 0 for
    // unknown. A frame captured before a request was applied cannot show it,
    // however late the producer gets to it.
    std::int64_t capture_time_ns = 0;
    std::int64_t exposure_applied_ns = 0;
    std::int64_t gain_applied_ns = 0;
    std::int64_t iris_applied_ns = 0;
    std::int64_t focus_applied_ns = 0;
    img::point roi_offset;
    img::point roi_scale; // 0 counts as 1
    img::point roi_corner_a;
    img::point roi_corner_b; // both corners 0: the whole frame

    std::uint8_t gain_auto = 0;
    float gain_min = 0;
    float gain_max = 0;
    float gain = 0;
    std::uint8_t gain_in_db = 0;
    float gain_db_per_doubling = 0;
    float gain_step = 0; // the camera's step of the gain; 0 for none

    std::uint8_t exposure_auto = 0;
    std::int32_t exposure_min = 0; // microseconds
    std::int32_t exposure_max = 0;
    std::int32_t exposure = 0;
    std::int32_t exposure_granularity = 0;
    std::int32_t exposure_step = 0; // the camera's step of the exposure time; 0 for none
    std::int32_t reference = 0; // target brightness 0..255
    // Whether the last request of each still waits for the service to take it.
    std::uint8_t exposure_request_waiting = 0;
    std::uint8_t gain_request_waiting = 0;
    std::uint8_t iris_request_waiting = 0;

    std::uint8_t iris_auto = 0;
    std::int32_t iris_min = 0;
    std::int32_t iris_max = 0;
    std::int32_t iris = 0;
    std::uint8_t iris_by_frame_rate = 0;
    double frame_rate = 0;

    std::uint8_t wb_software_applied = 0;
    float wb_gains[3] = {}; // red, green, blue
    std::uint8_t wb_auto = 0;
    std::uint8_t wb_once = 0;
    std::uint8_t wb_by_temperature = 0;
    std::int32_t wb_temperature = 0;
    std::int32_t wb_temperature_min = 0;
    std::int32_t wb_temperature_max = 0;
    const float* wb_temperature_table = nullptr;

    float color_matrix[9] = {};
    std::uint8_t color_matrix_enable = 0;

    std::int32_t focus = 0;
    std::uint8_t focus_cancel = 0;
    std::uint8_t focus_once = 0;
    img::point focus_roi_a;
    img::point focus_roi_b;
    std::int32_t focus_min = 0;
    std::int32_t focus_max = 0;
    std::int32_t focus_speed = 0;
    std::int32_t focus_divisor = 0;
    std::uint8_t focus_sweep = 0;

    std::uint8_t highlight_reduction = 0;
    std::uint8_t pwl_auto_gain = 0;
    float pwl_gain_db = 0;
    float pwl_reference = 0;
};

// Bits of `auto_result::range_faults`: the function was asked to work over
// an empty or inverted range and did nothing this pass (the focus search
// ends at once where the lens is).
enum range_fault : std::uint8_t {
    range_fault_exposure = 1,
    range_fault_gain = 2,
    range_fault_iris = 4,
    range_fault_white_balance = 8,
    range_fault_focus = 16,
};

// A set flag always comes with a finite value.
struct auto_result {
    std::uint8_t exposure_changed = 0;
    std::int32_t exposure = 0;
    std::uint8_t gain_changed = 0;
    float gain = 0;
    std::uint8_t iris_changed = 0;
    std::int32_t iris = 0;
    std::uint8_t wb_changed = 0;
    float wb_red = 1.0f;
    float wb_green = 1.0f;
    float wb_blue = 1.0f;
    std::uint8_t wb_once_busy = 0;
    std::int32_t wb_temperature = 0;
    std::uint8_t focus_changed = 0;
    std::int32_t focus = 0;
    std::uint8_t focus_busy = 0;
    std::uint8_t pwl_gain_changed = 0;
    float pwl_gain_db = 0;
    float brightness = -1.0f; // 0..1; -1 when not measured
    std::uint8_t range_faults = 0; // range_fault bits
};

} // namespace auto_alg

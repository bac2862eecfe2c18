#pragma once
// The diagnosis lines written into delivered frames: the producer's identity,
// the stream's loss counters and frame rate, the frame's id, time and
// completeness, its format with the active software functions, and the
// profiler's report lines. Red on white, in the frame's own format.
#include <cstdint>
#include <string>
#include <string_view>

#include "gds_gentl_producer/stream_drop_counters.h"
#include "image_pipeline/img/img_descriptor.h"

namespace gds_producer {

// What rows 2 to 4 show.
struct overlay_values {
    stream_drop_counters counters;
    double frame_rate = 0;
    std::uint64_t frame_id = 0;
    std::uint64_t timestamp_ns = 0;
    bool complete = false;
    int auto_active = 0;
    int transform_active = 0;
    std::int64_t mean_step_us = 0;
};

// The text scale for a frame width: one more for every full 1024 pixels.
std::int32_t overlay_scale(std::int32_t frame_width) noexcept;
// The top of row `row` in a frame of that width.
std::int32_t overlay_row_y(std::int32_t row, std::int32_t frame_width) noexcept;
// Rows 2, 3 and 4 for `frame`.
std::string overlay_loss_row(const overlay_values& values);
std::string overlay_frame_row(const overlay_values& values);
std::string overlay_format_row(const img::img_descriptor& frame, const overlay_values& values);

// Draws one row; rows that do not fit the frame are left out.
void draw_overlay_line(std::int32_t row, const img::img_descriptor& frame, std::string_view text) noexcept;

} // namespace gds_producer

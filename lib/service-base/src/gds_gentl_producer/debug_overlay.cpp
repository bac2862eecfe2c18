/*
 * Formats the diagnosis rows and draws them into a frame, with text size and row spacing both
 * derived from the frame width so that rows stay apart at any scale.
 */
#include "gds_gentl_producer/debug_overlay.h"

#include <fmt/format.h>

#include "image_pipeline/img/fcc_names.h"
#include "image_pipeline/pipe/text_overlay.h"

namespace gds_producer {

namespace {

constexpr std::int32_t k_overlay_x = 10;
constexpr std::uint32_t k_overlay_red = 0xFF0000FFu;   // R 255, G 0, B 0, A 255
constexpr std::uint32_t k_overlay_white = 0xFFFFFFFFu;

} // namespace

// Integer division: a width of 640 gives 1, 1024 gives 2 and 1920 also gives 2.
std::int32_t overlay_scale(std::int32_t frame_width) noexcept
{
    return frame_width / 1024 + 1;
}

std::int32_t overlay_row_y(std::int32_t row, std::int32_t frame_width) noexcept
{
    // Row 0 starts at 10 for any width, and each further row adds 10 times the scale: at width
    // 1920, row 2 starts at (2 * 2 * 5 + 5) * 2 = 50.
    return (row * overlay_scale(frame_width) * 5 + 5) * 2;
}

std::string overlay_loss_row(const overlay_values& values)
{
    return fmt::format("flt: drop=(pck={},tx-queue={},underrun={}) fps={:.2f}", values.counters.packet_loss,
                       values.counters.transform_queue_drops, values.counters.lost_frames, values.frame_rate);
}

std::string overlay_frame_row(const overlay_values& values)
{
    // The minimum widths keep the fields in place from frame to frame; longer numbers widen them.
    return fmt::format("frm: [{:5}] cam-time={:12} complete?={}", values.frame_id, values.timestamp_ns,
                       values.complete);
}

std::string overlay_format_row(const img::img_descriptor& frame, const overlay_values& values)
{
    return fmt::format("tx: {} auto={} tx={} avg-tx={}us", img::format_descriptor(frame), values.auto_active,
                       values.transform_active, values.mean_step_us);
}

void draw_overlay_line(std::int32_t row, const img::img_descriptor& frame, std::string_view text) noexcept
{
    img_pipe::text_overlay(frame, img_pipe::make_overlay_position(k_overlay_x, overlay_row_y(row, frame.width)),
                           overlay_scale(frame.width), text,
                           img_pipe::make_overlay_colours(k_overlay_red, k_overlay_white));
}

} // namespace gds_producer

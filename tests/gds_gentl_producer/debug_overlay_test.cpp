// The debug overlay's rows: where they go at two frame widths, what they
// say, and that drawing stays inside the frame.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gds_gentl_producer/debug_overlay.h"
#include "image_pipeline/img/fourcc.h"

namespace {

using gds_producer::overlay_values;

// Expected layout for one frame width. Overlay rows count from 1, so rows[0] belongs to row 1.
struct overlay_row_case {
    std::int32_t width;
    std::int32_t scale;
    std::int32_t rows[4];
};

class OverlayRows : public ::testing::TestWithParam<overlay_row_case> {};

TEST_P(OverlayRows, RowsMoveDownWithTheScale)
{
    const auto& c = GetParam();
    EXPECT_EQ(gds_producer::overlay_scale(c.width), c.scale);
    for (std::int32_t row = 1; row <= 4; ++row)
        EXPECT_EQ(gds_producer::overlay_row_y(row, c.width), c.rows[row - 1]) << "row " << row;
}

// The widths sit on both sides of the step at 1024. The numbers follow scale = 1 + width / 1024
// and y = 10 * scale * row + 10: width 2048 has scale 3, so row 2 is at 70.
const overlay_row_case k_overlay_row_cases[] = {
    {640, 1, {20, 30, 40, 50}},
    {1023, 1, {20, 30, 40, 50}},
    {1024, 2, {30, 50, 70, 90}},
    {2048, 3, {40, 70, 100, 130}},
};

// The width becomes the test's name, so each width may appear only once in the table; GoogleTest
// refuses duplicate names.
INSTANTIATE_TEST_SUITE_P(Table, OverlayRows, ::testing::ValuesIn(k_overlay_row_cases),
                         [](const auto& info) { return "width" + std::to_string(info.param.width); });

TEST(OverlayText, RowsRightAfterAStartShowNoFrameRateYet)
{
    // The frame rate and mean step keep their defaults, which must print as 0.00 and 0us. The
    // frame id is padded to 5 characters and the time to 12.
    overlay_values values;
    values.counters = {1, 2, 3};
    values.frame_id = 7;
    values.timestamp_ns = 1'000'007;
    values.complete = true;
    values.transform_active = 1;
    EXPECT_EQ(gds_producer::overlay_loss_row(values), "flt: drop=(pck=1,tx-queue=2,underrun=3) fps=0.00");
    EXPECT_EQ(gds_producer::overlay_frame_row(values), "frm: [    7] cam-time=     1000007 complete?=true");
    img::img_descriptor frame;
    // The format row prints the pixel format's GenICam style name, so Y800 is expected as Mono8.
    frame.fourcc = img::fcc::Y800;
    frame.width = 640;
    frame.height = 480;
    EXPECT_EQ(gds_producer::overlay_format_row(frame, values), "tx: [Mono8] (640/480) auto=0 tx=1 avg-tx=0us");
}

TEST(OverlayText, RatesAndMeansAreShownOnceMeasured)
{
    // 29.976 must be rounded to 29.98, not cut to 29.97, and the six-digit frame id must outgrow
    // its 5-character field without losing a digit.
    overlay_values values;
    values.frame_rate = 29.976;
    values.frame_id = 123456;
    values.auto_active = 1;
    values.mean_step_us = 850;
    EXPECT_EQ(gds_producer::overlay_loss_row(values), "flt: drop=(pck=0,tx-queue=0,underrun=0) fps=29.98");
    EXPECT_EQ(gds_producer::overlay_frame_row(values), "frm: [123456] cam-time=           0 complete?=false");
}

// A grey frame together with an untouched copy, compared to find what was drawn. The descriptor
// points into this object's own pixels, so a copy of the object would still describe the first
// one's buffer.
struct overlay_frame {
    overlay_frame(std::int32_t width, std::int32_t height)
        : pixels(static_cast<std::size_t>(width * height), 64), original(pixels)
    {
        descriptor.fourcc = img::fcc::Y800;
        descriptor.width = width;
        descriptor.height = height;
        descriptor.buffer_size = width * height;
        // The pitch equals the width, so lines follow each other without padding; lines_changed
        // depends on that when it turns line numbers into offsets.
        descriptor.planes[0] = {pixels.data(), width, 0};
    }

    // Lines [from, to) as drawn.
    bool lines_changed(std::int32_t from, std::int32_t to) const
    {
        const auto begin = static_cast<std::size_t>(from * descriptor.width);
        const auto end = static_cast<std::size_t>(to * descriptor.width);
        return !std::equal(pixels.begin() + begin, pixels.begin() + end, original.begin() + begin);
    }

    // Must be declared before original, which is initialised as a copy of it.
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> original;
    img::img_descriptor descriptor;
};

TEST(OverlayDrawing, RowIsDrawnAtItsPlaceAndNothingAbove)
{
    overlay_frame frame(640, 64);
    gds_producer::draw_overlay_line(2, frame.descriptor, "flt: drop");
    EXPECT_FALSE(frame.lines_changed(0, 29));
    EXPECT_TRUE(frame.lines_changed(29, 64));
}

TEST(OverlayDrawing, RowBelowTheFrameOrANarrowFrameGetsNothing)
{
    // By the layout tested above, row 6 would start at y = 70, below the 64 lines. The second
    // frame is only 10 pixels wide. The buffers have no spare bytes, so drawing past the frame
    // would also leave the allocation.
    overlay_frame short_frame(640, 64);
    gds_producer::draw_overlay_line(6, short_frame.descriptor, "prof: x");
    EXPECT_FALSE(short_frame.lines_changed(0, 64));
    overlay_frame narrow(10, 64);
    gds_producer::draw_overlay_line(1, narrow.descriptor, "srv: x");
    EXPECT_FALSE(narrow.lines_changed(0, 64));
}

} // namespace

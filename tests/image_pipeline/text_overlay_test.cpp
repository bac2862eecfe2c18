/*
 * Draws short texts into small in-memory images and compares the resulting bytes with worked
 * values. The cases cover the byte layout of different pixel formats, then position, clipping,
 * scale, transparent colours and unusual arguments. The numbers rest on the box geometry: one
 * pixel of margin at the top, left and bottom, and for each character eight glyph columns,
 * multiplied by the scale, plus one gap column. The map helpers turn a Y800 image into rows of '.'
 * and '#', so that a whole box is compared at once.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/pipe/text_overlay.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

constexpr std::uint32_t k_red = 0xFF0000FF;   // R 255, G 0, B 0, A 255
constexpr std::uint32_t k_white = 0xFFFFFFFF;
// White with alpha 0: the colour bytes are set, so a writer that ignored alpha would show up as
// changed pixels.
constexpr std::uint32_t k_transparent = 0x00FFFFFF;
constexpr std::uint64_t k_red_on_white = img_pipe::make_overlay_colours(k_red, k_white);
// The cast is needed because 0xDB does not fit a signed char. All eight rows of this glyph are
// 0xFF, so each glyph pixel takes the foreground colour.
constexpr char k_full_block = static_cast<char>(0xDB);

// Line 1 of a full-block glyph at (0, 0), scale 1: pixel 0 is the left
// margin (white), pixels 1 to 8 the glyph (red). The image starts as 0xFF.
struct colour_case {
    const char* name;
    img::fourcc_t fourcc;
    std::int32_t width;
    std::vector<std::uint8_t> line1; // leading bytes of line 1
};

// Red has luma 76 (0x4C) and white 255. Wider samples scale these: times 16, 76 is 0x4C0 and is
// stored low byte first as C0 04; times 4 it is 0x130, stored as 30 01. The packed YUV rows expect
// 75 and 254 instead. Their first pixel pair is white and red, yet its chroma is the 84 and 255 of
// the all-red pair after it, not a mix.
const colour_case k_colour_cases[] = {
    {"Y800_luma", Y800, 16, {255, 76, 76, 76}},
    {"bayer8_luma", RGGB, 16, {255, 76, 76}},
    {"planar_yuv_luma_plane", I420, 16, {255, 76, 76}},
    {"Y16_times_256", Y16, 16, {0x00, 0xFF, 0x00, 0x4C}},
    {"YUGp_times_256", YUGp, 16, {0x00, 0xFF, 0x00, 0x4C}},
    {"Y12_times_16", BG12, 16, {0xF0, 0x0F, 0xC0, 0x04}},
    {"Y10_times_4", Y10, 16, {0xFC, 0x03, 0x30, 0x01}},
    {"BGR3", BGR3, 16, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF}},
    {"BGR4_with_alpha", BGR4, 16, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}},
    {"RGB6_words", RGB6, 16, {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}},
    {"YUY2", YUY2, 16, {254, 84, 75, 255, 75, 84, 75, 255}},
    {"UYVY", UYVY, 16, {84, 254, 255, 75, 84, 75, 255, 75}},
    {"Y411", Y411, 16, {84, 254, 75, 255, 75, 75}},
    {"Y412", Y412, 16, {254, 75, 84, 75, 75, 255}},
    {"mipi10", GBAP, 16, {0xFF, 0x4C, 0x4C, 0x4C, 0x00}},
    {"packed10", Y10p, 16, {0xFC, 0xC3, 0x04, 0x13, 0x4C}},
    {"mono12_packed", Y12P, 16, {0xFF, 0x00, 0x4C}},
    {"packed12", RGCp, 16, {0xF0, 0x0F, 0x4C}},
    {"mipi12", Y1DP, 16, {0xFF, 0x4C, 0x00}},
};

class TextOverlayColours : public ::testing::TestWithParam<colour_case> {};

TEST_P(TextOverlayColours, WritesGlyphAndBackgroundInTheFormat)
{
    const colour_case& c = GetParam();
    guarded_image image(c.fourcc, c.width, 12);
    // The fill equals the white background in the formats with 255 luma, and it is also the value
    // the chroma planes must still hold afterwards.
    image.fill(0xFF);
    img_pipe::text_overlay(image.desc(), img_pipe::make_overlay_position(0, 0), 1, std::string(1, k_full_block), k_red_on_white);
    const std::vector<std::uint8_t> line1(image.line(0, 1), image.line(0, 1) + c.line1.size());
    EXPECT_EQ(line1, c.line1);
    EXPECT_TRUE(image.guards_intact());
    if (image.plane_count() > 1) {
        for (int y = 0; y < image.lines(1); ++y)
            for (int x = 0; x < image.line_bytes(1); ++x)
                ASSERT_EQ(image.line(1, y)[x], 0xFF) << "chroma is left unchanged";
    }
}

// The name field becomes the test's suffix, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, TextOverlayColours, ::testing::ValuesIn(k_colour_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextOverlay, FormatsWithoutAWriterAreLeftUnchanged)
{
    for (const img::fourcc_t fourcc : {HSV3, MJPG, P180, RGf0, PWL2, ADI1}) {
        guarded_image image(fourcc, 16, 12);
        image.fill_random(7);
        // A copy of the pixels, since the comparison needs the state before the call.
        const auto before = image.pixels();
        img_pipe::text_overlay(image.desc(), 0, 1, "AB", k_red_on_white);
        EXPECT_EQ(image.pixels(), before) << std::hex << fourcc;
        EXPECT_TRUE(image.guards_intact());
    }
}

// The changed pixels of a "Y800" image filled with 0x11 that both colours
// overwrite: each row as a string of '.' (unchanged) and '#' (changed).
std::vector<std::string> changed_map(const guarded_image& image)
{
    // The fill 0x11 (17) differs from both 76 and 255, so a pixel drawn in red or white can't pass
    // for an unchanged one.
    std::vector<std::string> rows;
    for (int y = 0; y < image.desc().height; ++y) {
        std::string row;
        for (int x = 0; x < image.desc().width; ++x)
            row += image.line(0, y)[x] == 0x11 ? '.' : '#';
        rows.push_back(row);
    }
    return rows;
}

// The rectangle [x0, x1) x [y0, y1) of '#' in a w x h map.
std::vector<std::string> rectangle(int w, int h, int x0, int y0, int x1, int y1)
{
    // The bounds are clamped to the map, so a box may hang over an edge: in a 24 x 14 map, x 20 to
    // 39 and y 12 to 22 mark columns 20 to 23 and rows 12 and 13. Equal bounds mark nothing.
    std::vector<std::string> rows(std::size_t(h), std::string(std::size_t(w), '.'));
    for (int y = std::max(y0, 0); y < std::min(y1, h); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, w); ++x)
            rows[std::size_t(y)][std::size_t(x)] = '#';
    return rows;
}

TEST(TextOverlay, CentredBoxOfTwoCharacters)
{
    guarded_image image(Y800, 100, 20);
    image.fill(0x11);
    // -1 centres an axis. Two characters are 1 + 2 * 9 = 19 wide, so x is (100 - 19) / 2 = 40 with
    // the half dropped, and y is (20 - 10) / 2 = 5.
    img_pipe::text_overlay(image.desc(), img_pipe::make_overlay_position(-1, -1), 1, "Hi", k_red_on_white);
    EXPECT_EQ(changed_map(image), rectangle(100, 20, 40, 5, 59, 15)) << "box 19 x 10 at (40, 5)";
    EXPECT_TRUE(image.guards_intact());
}

struct clip_case {
    const char* name;
    std::int32_t x, y;
    bool drawn;
};

// A two-character box at scale 1 is 19 x 10; the image is 24 x 14.
const clip_case k_clip_cases[] = {
    {"inside", 2, 2, true},
    {"cut_at_the_right_edge", 15, 2, true},
    {"cut_at_the_bottom_edge", 2, 8, true},
    {"cut_at_both", 20, 12, true},
    {"last_pixel", 23, 13, true},
    {"left_edge", 0, 3, true},
    {"top_edge", 3, 0, true},
    {"centred_x_cut_at_bottom", -1, 10, true},
    {"beyond_the_right_edge", 24, 0, false},
    {"beyond_the_bottom_edge", 0, 14, false},
    {"left_of_the_image", -5, 2, false},
    {"above_the_image", 2, -5, false},
    {"far_left_and_above", INT32_MIN, INT32_MIN, false},
    {"far_right_and_below", INT32_MAX, INT32_MAX, false},
};

class TextOverlayClipping : public ::testing::TestWithParam<clip_case> {};

TEST_P(TextOverlayClipping, DrawsOnlyTheBoxPartInsideTheImage)
{
    const clip_case& c = GetParam();
    // The longer pitch and the shifted start catch code that takes the width for the distance
    // between lines or expects aligned line starts.
    guarded_image image(Y800, 24, 14, /*extra_pitch=*/5, /*start_offset=*/3);
    image.fill(0x11);
    img_pipe::text_overlay(image.desc(), img_pipe::make_overlay_position(c.x, c.y), 1, "Hi", k_red_on_white);
    // Only -1 means centred, here (24 - 19) / 2 = 2. Other negative positions draw nothing, even
    // where the box would reach into the image: at x = -5 it would end at 14.
    const int x = c.x == -1 ? (24 - 19) / 2 : c.x;
    EXPECT_EQ(changed_map(image), c.drawn ? rectangle(24, 14, x, c.y, x + 19, c.y + 10) : rectangle(24, 14, 0, 0, 0, 0));
    EXPECT_TRUE(image.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(All, TextOverlayClipping, ::testing::ValuesIn(k_clip_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextOverlay, PackedFormatsDrawOnlyWholeGroupsOfTheLine)
{
    // Widths that end inside a pixel group: the last partial group would
    // reach past the line.
    const std::pair<img::fourcc_t, int> cases[] = {{YUY2, 5}, {Y411, 6}, {Y10P, 6}, {Y10p, 7}, {Y12P, 3}, {Y1DP, 5}};
    // "Hello" is 1 + 5 * 9 = 46 pixels wide, so it runs past the right edge in each case. The
    // pixel values don't matter here, just the guards.
    for (const auto& [fourcc, width] : cases) {
        guarded_image image(fourcc, width, 12);
        img_pipe::text_overlay(image.desc(), img_pipe::make_overlay_position(0, 0), 1, "Hello", k_red_on_white);
        EXPECT_TRUE(image.guards_intact()) << std::hex << fourcc;
    }
}

TEST(TextOverlay, ScaleTwoDoublesGlyphPixelsButNotMargins)
{
    guarded_image image(Y800, 40, 20);
    image.fill(0x11);
    // The glyph grows to 16 x 16 while margins and gap stay one pixel. Starting at 1, the left
    // margin is column 1, the glyph columns 2 to 17 and the gap column 18; the rows follow the
    // same pattern.
    img_pipe::text_overlay(image.desc(), img_pipe::make_overlay_position(1, 1), 2, std::string(1, k_full_block), k_red_on_white);
    // Box 1 + 17 = 18 wide, 18 high at (1, 1).
    EXPECT_EQ(changed_map(image), rectangle(40, 20, 1, 1, 19, 19));
    EXPECT_EQ(image.line(0, 1)[1], 255) << "top margin";
    EXPECT_EQ(image.line(0, 2)[1], 255) << "left margin";
    EXPECT_EQ(image.line(0, 2)[2], 76) << "first glyph pixel";
    EXPECT_EQ(image.line(0, 17)[17], 76) << "last glyph pixel";
    EXPECT_EQ(image.line(0, 17)[18], 255) << "gap column";
    EXPECT_EQ(image.line(0, 18)[10], 255) << "bottom margin";
}

TEST(TextOverlay, TransparentColoursLeaveTheirPixels)
{
    // margin is the value expected outside the glyph and glyph the one inside it. 0x11 means that
    // the fill must show through.
    const struct {
        const char* name;
        std::uint64_t colours;
        std::uint8_t margin, glyph;
    } cases[] = {
        {"transparent_background", img_pipe::make_overlay_colours(k_red, k_transparent), 0x11, 76},
        {"transparent_foreground", img_pipe::make_overlay_colours(k_transparent & 0x00FF0000u, k_white), 255, 0x11},
    };
    for (const auto& c : cases) {
        guarded_image image(Y800, 20, 12);
        image.fill(0x11);
        img_pipe::text_overlay(image.desc(), 0, 1, std::string(1, k_full_block), c.colours);
        EXPECT_EQ(image.line(0, 0)[0], c.margin) << c.name;
        EXPECT_EQ(image.line(0, 4)[9], c.margin) << c.name << ": gap";
        EXPECT_EQ(image.line(0, 4)[4], c.glyph) << c.name;
        EXPECT_EQ(image.line(0, 9)[4], c.margin) << c.name << ": bottom margin";
    }
}

TEST(TextOverlay, SpecialCharactersAndArguments)
{
    // Character 0 is an empty glyph: the whole box is background.
    guarded_image image(Y800, 20, 12);
    image.fill(0x11);
    // The string is built by count because a "\0" literal would convert to an empty text, which
    // draws nothing. One character gives a box of 10 x 10.
    img_pipe::text_overlay(image.desc(), 0, 1, std::string(1, '\0'), k_red_on_white);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(image.line(0, y)[x], 255) << x << "," << y;

    // A glyph is eight bytes, one per row from the top, with a set bit for each foreground pixel.
    const std::uint8_t* block = img_pipe::overlay_glyph(0xDB);
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(block[r], 0xFF);
    const std::uint8_t* empty = img_pipe::overlay_glyph(0);
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(empty[r], 0x00);
    EXPECT_EQ(img_pipe::overlay_glyph('A')[7], 0x00) << "printable ASCII keeps its bottom row free";

    // Nothing for an empty text or a scale that is not positive.
    image.fill(0x11);
    img_pipe::text_overlay(image.desc(), 0, 1, "", k_red_on_white);
    img_pipe::text_overlay(image.desc(), 0, 0, "A", k_red_on_white);
    img_pipe::text_overlay(image.desc(), 0, -3, "A", k_red_on_white);
    // One check serves the three calls above, as none of them may change a pixel.
    EXPECT_EQ(changed_map(image), rectangle(20, 12, 0, 0, 0, 0));
}

TEST(TextOverlay, ColoursConvertToLumaAndYuv)
{
    // Glyph and background luma of a few colours, through a 1-character box.
    const struct {
        std::uint32_t rgba;
        std::uint8_t luma;
    } cases[] = {{0xFF000000, 0}, {0xFFFFFFFF, 255}, {0xFF0000FF, 76}, {0xFF00FF00, 149}, {0xFFFF0000, 29}};
    // The expected values fit the usual weights 0.299, 0.587 and 0.114 with the fraction dropped:
    // green gives 149.685 and is expected as 149, not 150.
    for (const auto& c : cases) {
        guarded_image image(Y800, 12, 10);
        // Glyph and background get the same colour, so the pixel read below has it whichever part
        // of the box it belongs to.
        img_pipe::text_overlay(image.desc(), 0, 1, std::string(1, k_full_block), img_pipe::make_overlay_colours(c.rgba, c.rgba));
        EXPECT_EQ(image.line(0, 1)[1], c.luma) << std::hex << c.rgba;
    }
}

} // namespace

/*
 * Checks how raw frames are reduced to small sets of red, green and blue samples, to a mono
 * brightness and to grey world gains, and how samples are corrected for white balance and colour.
 * The frames are synthetic, with contents chosen so that expected results can be worked out by
 * hand. A sampling_room supplies the sample storage: the pixel format decides whether int or float
 * samples are filled in, up to the room's capacity, and the corrections then change them in place.
 * The mono brightness is measured from the frame alone, without a buffer.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/auto/auto_sampling.h"
#include "image_pipeline/auto/grey_world_gains.h"
#include "image_pipeline/auto/sampling_corrections.h"
#include "image_pipeline/img/fourcc.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;

// Room as the auto state has it, and as the mono chain's work context has it.
struct sampling_room {
    std::vector<auto_alg::int_sample> ints;
    std::vector<auto_alg::float_sample> floats;
    // Must stay the last member: it is built from the two vectors, and members are constructed in
    // the order of declaration.
    auto_alg::sample_buffer buffer;

    explicit sampling_room(std::size_t int_count = 4500, std::size_t float_count = 1500)
        : ints(int_count), floats(float_count), buffer(ints, floats)
    {
    }
};

struct sample_count_case {
    // Becomes the end of the test's name, so it must be unique within its list and use only
    // letters, digits and underscores.
    const char* name;
    img::fourcc_t fourcc;
    int width;
    int height;
    // Number of grid points, cut at the buffer's capacity. A 4 x 4 Bayer frame has cell corners at
    // 1 and 2 in both directions, which makes 4. Zero means that sampling must report failure.
    int expected;
};

class AutoSamplingCount : public testing::TestWithParam<sample_count_case> {};

TEST_P(AutoSamplingCount, TakesTheGridUpToTheBuffer)
{
    const sample_count_case& c = GetParam();
    guarded_image image(c.fourcc, c.width, c.height);
    // Only the count and the sample kind are checked here, so the pixel values do not matter.
    image.fill_random(7);
    sampling_room room;
    EXPECT_EQ(auto_alg::auto_sample_by_img(image.desc(), room.buffer), c.expected > 0);
    EXPECT_EQ(room.buffer.count(), c.expected);
    // Formats that are skipped must leave the buffer in int mode, too.
    EXPECT_EQ(room.buffer.is_float(), c.fourcc == RGf0 || c.fourcc == PWL2);
    EXPECT_TRUE(image.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndFormats, AutoSamplingCount,
    testing::Values(
        // 640 x 480: steps 15, rows 15..465, columns 15..630.
        sample_count_case{"rggb_vga", RGGB, 640, 480, 31 * 42},
        sample_count_case{"bggr16_vga", BG16, 640, 480, 31 * 42},
        sample_count_case{"mipi10_vga", RGAP, 640, 480, 31 * 42},
        sample_count_case{"word12_vga", GB12, 640, 480, 31 * 42},
        sample_count_case{"pfnc12p_vga", RGCp, 640, 480, 31 * 42},
        sample_count_case{"float_vga", RGf0, 640, 480, 31 * 42},
        // A single-pixel format samples the last row too: 480 / 15 = 32 rows, still 31 below 480.
        sample_count_case{"bgr4_vga", BGR4, 640, 480, 31 * 42},
        sample_count_case{"tiny", RGGB, 4, 4, 4},
        sample_count_case{"tiny_bgr3", BGR3, 4, 4, 3 * 2},
        sample_count_case{"too_narrow", RGGB, 3, 8, 0},
        sample_count_case{"too_low", GBRG, 8, 3, 0},
        // Odd width of a 4-in-5 packing: the incomplete group is not read,
        // columns 1..38 of rows 1..6.
        sample_count_case{"odd_packed", BGAP, 42, 8, 38 * 6},
        // 81 x 61 has 79 x 59 grid points, more than fit.
        sample_count_case{"cap_int", RGGB, 81, 61, 4500},
        sample_count_case{"cap_float", RGf0, 81, 61, 1500},
        sample_count_case{"pwl_vga", PWL2, 640, 480, 31 * 42},
        sample_count_case{"yuy2_skipped", YUY2, 640, 480, 0},
        sample_count_case{"mono_skipped", Y800, 640, 480, 0},
        sample_count_case{"mono_packed_skipped", Y10P, 640, 480, 0}),
    [](const auto& info) { return info.param.name; });

TEST(AutoSampling, MonoChainBufferHoldsFifteenHundred)
{
    guarded_image image(RGGB, 81, 61);
    image.fill(9);
    // The 79 x 59 = 4661 grid points are cut at 1500 by the int capacity alone; Bayer int formats
    // need no float room.
    sampling_room room(1500, 0);
    EXPECT_TRUE(auto_alg::auto_sample_by_img(image.desc(), room.buffer));
    EXPECT_EQ(room.buffer.count(), 1500);
}

// Writes the pixel's high 8 bits in the formats of the phase table.
void put_phase_pixel(const guarded_image& image, int x, int y, std::uint8_t v)
{
    std::uint8_t* line = image.line(0, y);
    switch (image.desc().fourcc) {
    case BA81: line[x] = v; break;
    // Little endian: v is the high byte, and the low byte is filler that must not show in the
    // sample.
    case BG16: line[2 * x] = 0x5a; line[2 * x + 1] = v; break;
    // The two low bits are set, so a reader that rounds instead of truncating would fail: 10
    // becomes 43, and 43 / 4 is 10.75, which must still read as 10.
    case BG10: { const int w = v << 2 | 3; line[2 * x] = std::uint8_t(w); line[2 * x + 1] = std::uint8_t(w >> 8); break; }
    // Each group of 5 bytes starts with the high bytes of 4 pixels, so pixel 5 is at byte 6. The
    // fifth byte, with the low bits, is left alone.
    case BGAP: line[x / 4 * 5 + x % 4] = v; break;
    case BGCp: {
        // 12-bit value v << 4 | 0xf in bits 12x..12x+11.
        const std::uint32_t w = std::uint32_t(v) << 4 | 0xf;
        const std::size_t bit = std::size_t(x) * 12;
        // A pixel starts at bit 0 or 4 of its first byte, so its 12 bits always fit in two bytes.
        // Pixel 1 starts at bit 12, which is byte 1, shift 4.
        std::uint32_t group = line[bit / 8] | line[bit / 8 + 1] << 8;
        // Clears this pixel's bits only; the other 4 bits belong to a neighbour that may already
        // be written.
        group &= ~(0xfffu << bit % 8);
        group |= w << bit % 8;
        line[bit / 8] = std::uint8_t(group);
        line[bit / 8 + 1] = std::uint8_t(group >> 8);
        break;
    }
    // FAIL needs a function that returns void, and it leaves only this helper: the calling test
    // goes on with the next pixel.
    default: FAIL() << "no writer";
    }
}

class AutoSamplingPhase : public testing::TestWithParam<img::fourcc_t> {};

// A BGGR frame with blue 10, green 100 on blue rows, green 101 on red rows,
// red 200: every cell, at even or odd offsets, must come out ordered.
TEST_P(AutoSamplingPhase, OrdersCellsByThePatternSeenFromTheirCorner)
{
    guarded_image image(GetParam(), 4, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const bool red_row = (y & 1) != 0;
            const bool odd_col = (x & 1) != 0;
            put_phase_pixel(image, x, y, red_row ? (odd_col ? 200 : 101) : (odd_col ? 100 : 10));
        }
    }
    sampling_room room;
    ASSERT_TRUE(auto_alg::auto_sample_by_img(image.desc(), room.buffer));
    // Stops the test here on a wrong count, since the loop below indexes four samples.
    ASSERT_EQ(room.buffer.count(), 4);
    // Cells at (1,1), (2,1), (1,2), (2,2): the first green is the top row's.
    const std::uint8_t top_green[4] = {101, 101, 100, 100};
    for (int i = 0; i < 4; ++i) {
        const auto s = room.buffer.ints()[std::size_t(i)];
        EXPECT_EQ(s.r, 200) << i;
        EXPECT_EQ(s.b, 10) << i;
        // The cell at (1,1) reads 200 101 over 100 10, so g0 is 101 and g1 is 100. The cell at
        // (2,2) reads 10 100 over 101 200, so they change places.
        EXPECT_EQ(s.g0, top_green[i]) << i;
        EXPECT_EQ(s.g1, top_green[i] == 100 ? 101 : 100) << i;
    }
}

// Each format listed here needs its own case in put_phase_pixel.
INSTANTIATE_TEST_SUITE_P(Formats, AutoSamplingPhase, testing::Values(BA81, BG16, BG10, BGAP, BGCp));

TEST(AutoSampling, FloatCellsKeepTheMeanGreen)
{
    guarded_image image(BGf0, 4, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            // Red is 0.8 and blue 0.1. The greens differ by row, 0.2 and 0.4, so that the single
            // green of a float sample must be their mean, 0.3.
            const float v = (y & 1) ? ((x & 1) ? 0.8f : 0.4f) : ((x & 1) ? 0.2f : 0.1f);
            // The line is a byte pointer, so the float is copied in bytewise, which needs no
            // alignment.
            std::memcpy(image.line(0, y) + 4 * x, &v, 4);
        }
    }
    sampling_room room;
    ASSERT_TRUE(auto_alg::auto_sample_by_img(image.desc(), room.buffer));
    // The view covers just the samples taken, not the 1500 places of the room.
    ASSERT_EQ(room.buffer.floats().size(), 4u);
    for (const auto& s : room.buffer.floats()) {
        EXPECT_FLOAT_EQ(s.r, 0.8f);
        EXPECT_FLOAT_EQ(s.g, 0.3f);
        EXPECT_FLOAT_EQ(s.b, 0.1f);
    }
}

struct mono_case {
    const char* name;
    img::fourcc_t fourcc;
    int width;
    // Written to every byte of the frame, so a 16-bit pixel holds it twice.
    std::uint8_t fill;
    // On a scale from 0 to 1, from the pixel's high 8 bits over 255. A colour format gives -1 here
    // and in clipped, as it is not measured.
    float mean;
    // Share of pixels counted as clipped. The limit lies between 239, which gives 0, and 240,
    // which gives 1.
    float clipped;
};

class AutoMonoBrightness : public testing::TestWithParam<mono_case> {};

TEST_P(AutoMonoBrightness, MeasuresUniformFrames)
{
    const mono_case& c = GetParam();
    guarded_image image(c.fourcc, c.width, 32);
    image.fill(c.fill);
    const auto m = auto_alg::measure_mono_brightness(image.desc());
    EXPECT_FLOAT_EQ(m.mean, c.mean);
    EXPECT_FLOAT_EQ(m.clipped, c.clipped);
    EXPECT_TRUE(image.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AutoMonoBrightness,
    testing::Values(mono_case{"y800_mid", Y800, 64, 128, 128.0f / 255.0f, 0.0f},
                    mono_case{"y800_at_limit", Y800, 64, 239, 239.0f / 255.0f, 0.0f},
                    mono_case{"y800_clipped", Y800, 64, 240, 240.0f / 255.0f, 1.0f},
                    // 0x6060: high byte 0x60.
                    mono_case{"y16", Y16, 64, 0x60, 96.0f / 255.0f, 0.0f},
                    // 10 bits of 0x0303 = 0x303 >> 2 = 0xc0.
                    mono_case{"y10", Y10, 64, 0x03, 192.0f / 255.0f, 0.0f},
                    mono_case{"y10_mipi", Y10P, 66, 0xf8, 248.0f / 255.0f, 1.0f},
                    mono_case{"y12_pfnc", Y12p, 65, 0xff, 1.0f, 1.0f},
                    mono_case{"float_mono", MONf, 64, 0, 0.5f, 0.0f},
                    mono_case{"colour", RGGB, 64, 128, -1.0f, -1.0f}),
    [](const auto& info) { return info.param.name; });

// Can share its suite name with the TEST_P above, because the instantiated suite carries the
// prefix Formats/.
TEST(AutoMonoBrightness, TooSmallIsNotMeasured)
{
    guarded_image image(Y800, 3, 32);
    image.fill(100);
    EXPECT_FLOAT_EQ(auto_alg::measure_mono_brightness(image.desc()).mean, -1.0f);
}

class AutoSampleCorrections : public testing::Test {
protected:
    sampling_room m_room;

    void SetUp() override
    {
        // False selects int samples, true float samples; the pushes below must match.
        m_room.buffer.clear(false);
        // The field order is r, g0, b, g1: this sample has red 100, greens 50 and 52, blue 30.
        m_room.buffer.push(auto_alg::int_sample{100, 50, 30, 52});
        m_room.buffer.push(auto_alg::int_sample{200, 10, 255, 11});
    }
};

TEST_F(AutoSampleCorrections, UnitWhiteBalanceLeavesSamples)
{
    // Unit factors must leave the samples untouched; with other factors the two greens are merged,
    // here into 51.
    auto_alg::apply_software_wb_to_sampling_data(m_room.buffer, 1.0f, 1.0f, 1.0f);
    EXPECT_EQ(m_room.buffer.ints()[0].g0, 50);
    EXPECT_EQ(m_room.buffer.ints()[0].g1, 52);
}

TEST_F(AutoSampleCorrections, WhiteBalanceScalesAndClips)
{
    // Factors are in the order r, g, b. Even with a green factor of 1, both greens become their
    // mean, (50 + 52) / 2 = 51.
    auto_alg::apply_software_wb_to_sampling_data(m_room.buffer, 2.0f, 1.0f, 0.5f);
    const auto s0 = m_room.buffer.ints()[0];
    const auto s1 = m_room.buffer.ints()[1];
    EXPECT_EQ(s0.r, 200);
    EXPECT_EQ(s0.g0, 51);
    EXPECT_EQ(s0.g1, 51);
    EXPECT_EQ(s0.b, 15);
    // 200 x 2 = 400 is clipped to the 8-bit maximum.
    EXPECT_EQ(s1.r, 255);
    EXPECT_EQ(s1.b, 128); // 127.5 rounds away from zero
}

TEST_F(AutoSampleCorrections, ColourMatrixOnlyWhenEnabled)
{
    // Row by row: the new red is the old blue, green stays, and the new blue is 1.5 times the old
    // red.
    const float swap[9] = {0, 0, 1, 0, 1, 0, 1.5f, 0, 0};
    // The disabled call has to come first, since the enabled one overwrites the samples.
    auto_alg::apply_software_clrmtx_to_sampling_data(m_room.buffer, swap, false);
    EXPECT_EQ(m_room.buffer.ints()[0].r, 100);
    auto_alg::apply_software_clrmtx_to_sampling_data(m_room.buffer, swap, true);
    const auto s0 = m_room.buffer.ints()[0];
    EXPECT_EQ(s0.r, 30);
    EXPECT_EQ(s0.g0, 51);
    EXPECT_EQ(s0.g1, 51);
    EXPECT_EQ(s0.b, 150);
    // 1.5 x 200 = 300 is clipped.
    EXPECT_EQ(m_room.buffer.ints()[1].b, 255);
}

TEST_F(AutoSampleCorrections, FloatSamplesClampToUnit)
{
    // Drops the int samples from SetUp and switches the buffer to float.
    m_room.buffer.clear(true);
    m_room.buffer.push(auto_alg::float_sample{0.6f, 0.25f, 0.1f});
    auto_alg::apply_software_wb_to_sampling_data(m_room.buffer, 2.0f, 2.0f, 0.5f);
    const auto s = m_room.buffer.floats()[0];
    // 0.6 x 2 = 1.2 is cut to 1, the top of the float range.
    EXPECT_FLOAT_EQ(s.r, 1.0f);
    EXPECT_FLOAT_EQ(s.g, 0.5f);
    EXPECT_FLOAT_EQ(s.b, 0.05f);
}

// A mono frame that is an RGGB mosaic: R 200, greens 100 and 50, B 25.
TEST(AutoGreyWorldGains, LiftEveryPositionToTheBrightest)
{
    guarded_image image(Y800, 64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.line(0, y)[x] = (y & 1) ? ((x & 1) ? 25 : 50) : ((x & 1) ? 100 : 200);
    sampling_room room(1500, 0);
    const auto gains = auto_alg::calc_bayer_grey_world_gains(image.desc(), room.buffer);
    ASSERT_TRUE(gains.valid);
    // The gains run clockwise from the top left position: 200 / 200, 200 / 100, then 200 / 25 at
    // the bottom right and 200 / 50 at the bottom left.
    EXPECT_FLOAT_EQ(gains.gains[0], 1.0f);
    EXPECT_FLOAT_EQ(gains.gains[1], 2.0f);
    EXPECT_FLOAT_EQ(gains.gains[2], 8.0f);
    EXPECT_FLOAT_EQ(gains.gains[3], 4.0f);
}

TEST(AutoGreyWorldGains, AZeroPositionIsInvalid)
{
    guarded_image image(Y800, 64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.line(0, y)[x] = (y & 1) && (x & 1) ? 0 : 90;
    sampling_room room(1500, 0);
    const auto gains = auto_alg::calc_bayer_grey_world_gains(image.desc(), room.buffer);
    EXPECT_FALSE(gains.valid);
    // An invalid result still holds gains of 1, also at index 2, the position that is zero in this
    // frame.
    EXPECT_FLOAT_EQ(gains.gains[0], 1.0f);
    EXPECT_FLOAT_EQ(gains.gains[2], 1.0f);
}

} // namespace

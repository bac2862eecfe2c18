/*
 * Checks the table that maps pairs of source and destination FourCCs to conversion steps, and the
 * pipe that looks a step up and runs it on real frames. The table half compares row order, the
 * lists derived from the rows, capability flags and step sharing with pinned values. The pipe half
 * fills guarded images, runs a conversion through a transform state and then compares pixels,
 * looks at the guards around the buffers and, in places, at what the state has cached. Sizes
 * matter throughout: the pipe refuses a descriptor whose buffer size falls short of its pitch and
 * lines, so frames normally go through a helper that works that size out.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fourcc.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/pipe/conversion_pipe.h"
#include "image_pipeline/pipe/conversion_table.h"
#include "image_pipeline/pipe/cpu_features.h"
#include "image_pipeline/pipe/filter_library_registry.h"
#include "image_pipeline/pipe/function_set_list.h"
#include "image_pipeline/pipe/inplace_transform_table.h"
#include "image_pipeline/pipe/transform_state.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;
using flags_t = std::array<std::uint8_t, 10>;

// Reads the code from its lowest byte upwards, so the first character comes from bits 0 to 7 and
// the fourth from bits 24 to 31. Used in failure messages.
std::string conv_fcc_text(img::fourcc_t fourcc)
{
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[std::size_t(i)] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    return text;
}

// The descriptor of a guarded fixture with the buffer size a caller's frame
// would give: one plane holds every line but the last at its padded pitch
// and the last up to its final pixel; several planes hold their lines one
// after the other without padding.
img::img_descriptor conv_caller_desc(const guarded_image& image, bool read_only = false)
{
    // Starts from the fixture's own descriptor, so planes, pitch and FourCC stay as they are and
    // just the size, and on request one flag, change.
    img::img_descriptor desc = image.desc();
    std::int64_t bytes = 0;
    if (image.plane_count() == 1) {
        // For an 8-bit image of 32 x 16 at a pitch of 40 this gives 40 * 15 + 32 = 632 bytes, not
        // 640, because nothing is promised after the last pixel. The sum is formed in 64 bits and
        // narrowed at the end.
        bytes = std::int64_t{desc.planes[0].pitch} * (image.lines(0) - 1) + image.line_bytes(0);
    } else {
        // An I420 image of 32 x 16 comes to 512 + 128 + 128 = 768 bytes.
        for (int plane = 0; plane < image.plane_count(); ++plane)
            bytes += std::int64_t{image.line_bytes(plane)} * image.lines(plane);
    }
    desc.buffer_size = static_cast<std::int32_t>(bytes);
    if (read_only)
        desc.flags |= img::img_flag_read_only;
    return desc;
}

// Decides both the destination size and how many view modes are tried in the run over all rows. A
// further polarisation source has to be added here too, or its split and picture destinations
// would be made at full size, which the pipe answers with false.
bool conv_is_polarization(img::fourcc_t fourcc)
{
    return fourcc == P180 || fourcc == P280 || fourcc == P116 || fourcc == P216 || fourcc == P1CP || fourcc == P1Cp
        || fourcc == P2CP || fourcc == P2Cp;
}

TEST(ConversionTable, HoldsTheRowsInOrderWithOnlyTheCopyRowsHidden)
{
    // The size is asserted first because the fixed indices below, up to 83, would otherwise read
    // past the table.
    const auto table = img_pipe::transform_conversion_table();
    ASSERT_EQ(table.size(), 84u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The index counts from zero while the message counts from one, so the two hidden rows are
        // reported as rows 62 and 63.
        EXPECT_EQ(table[i].hidden, i == 61 || i == 62) << "row " << i + 1;
        EXPECT_NE(table[i].factory, nullptr) << "row " << i + 1;
        EXPECT_GE(table[i].source_count, 1u);
        EXPECT_GE(table[i].destination_count, 1u);
    }
    // The first row, the last row and one in between pin the order: a row inserted or moved ahead
    // of them shifts these entries.
    EXPECT_EQ(table[0].sources[0], Y16);
    EXPECT_EQ(table[83].sources[0], P2Cp);
    EXPECT_EQ(table[76].destination_count, 4u);
}

TEST(ConversionTable, ListsNameEachFourccOnceInTableOrderAndNeverAHiddenRow)
{
    // The vectors are compared element by element, so this literal fixes the order of the answer
    // as well as its content.
    const std::vector<img::fourcc_t> mono_inputs = {
        Y16,  Y800, Y10,  Y10p, Y10P, Y12,  Y12P, Y1DP, Y12p, RGB6, BGR4, BGR3, YUY2, Y412, Y411, BA81, GBRG,
        GRBG, RGGB, BG10, GB10, BA10, RG10, BGAp, GBAp, GRAp, RGAp, BGAP, GBAP, GRAP, RGAP, BGCp, GBCp, GRCp,
        RGCp, BGCP, GBCP, GRCP, RGCP, BGDP, GBDP, GRDP, RGDP, BG12, GB12, BA12, RG12, BG16, GB16, BA16, RG16};
    EXPECT_EQ(img_pipe::list_transform_inputs(Y800), mono_inputs);

    // A FourCC of 0 asks the list functions for the formats of all listed pairs. It is no wildcard
    // for can_transform, which has no answer for 0 as a source.
    const auto all_outputs = img_pipe::list_transform_outputs(0);
    ASSERT_GE(all_outputs.size(), 4u);
    // Just the first four entries are pinned, and the size assertion above keeps begin() + 4
    // within the vector.
    EXPECT_EQ(std::vector<img::fourcc_t>(all_outputs.begin(), all_outputs.begin() + 4),
              (std::vector<img::fourcc_t>{BGR4, RGB6, Y800, Y16}));

    // Served, yet listed by nobody: its row is hidden.
    EXPECT_TRUE(img_pipe::can_transform(BGR4, BGR4).has_value());
    // Y800 alone remains, although BGR4 to BGR4 can be transformed. A caller that picks formats
    // from the lists will therefore not meet the plain copy.
    EXPECT_EQ(img_pipe::list_transform_outputs(BGR4), std::vector<img::fourcc_t>{Y800});
    const auto bgr3_inputs = img_pipe::list_transform_inputs(BGR3);
    EXPECT_EQ(std::count(bgr3_inputs.begin(), bgr3_inputs.end(), BGR3), 0);
    // A format may still list itself when its row is visible: RGGB appears among its own outputs.
    EXPECT_EQ(img_pipe::list_transform_outputs(RGGB), (std::vector<img::fourcc_t>{BGR4, BGR3, YV12, I420, RGGB, RAW1, Y800}));
    EXPECT_EQ(img_pipe::list_transform_outputs(P280), (std::vector<img::fourcc_t>{RAW1, ADC1, PPB1, BGR4}));

    // Gathers the FourCCs on either side of the listed pairs. One that is both input and output
    // occurs twice here, which just repeats a query.
    std::vector<img::fourcc_t> every = img_pipe::list_transform_inputs(0);
    every.insert(every.end(), all_outputs.begin(), all_outputs.end());
    for (const img::fourcc_t fourcc : every) {
        // A set drops repeats, so a list holding the same FourCC twice gives a set smaller than
        // the list.
        for (const auto& list : {img_pipe::list_transform_inputs(fourcc), img_pipe::list_transform_outputs(fourcc),
                                 img_pipe::list_transform_inputs(0), all_outputs}) {
            EXPECT_EQ(std::set<img::fourcc_t>(list.begin(), list.end()).size(), list.size())
                << "a list about " << conv_fcc_text(fourcc) << " names a FourCC twice";
        }
    }

    // The in-place formats come in an order of their own, with the 8-bit Bayer formats first and
    // 16-bit ahead of 10-bit, so this list cannot be derived from the input list above.
    EXPECT_EQ(img_pipe::list_inplace_formats(),
              (std::vector<img::fourcc_t>{BA81, GBRG, GRBG, RGGB, BG16, GB16, BA16, RG16, BG10, GB10, BA10, RG10, BGAp,
                                          GBAp, GRAp, RGAp, BGAP, GBAP, GRAP, RGAP, BG12, GB12, BA12, RG12, BGCP, GBCP,
                                          GRCP, RGCP, BGCp, GBCp, GRCp, RGCp, BGDP, GBDP, GRDP, RGDP, Y800, Y16, Y10p,
                                          Y10P, Y12P, Y12p, Y1DP, YUY2, Y412, Y411}));
    // A format without a row yields an empty list rather than an error.
    EXPECT_TRUE(img_pipe::list_transform_inputs(MJPG).empty());
    EXPECT_TRUE(img_pipe::list_transform_outputs(MJPG).empty());
}

TEST(ConversionTable, CapabilityFlagsFollowTheStepKind)
{
    const flags_t none{};
    // Ten flags with just index 7 set, expected for a polarisation source shown as a BGR4 picture.
    const flags_t pol_view = [] {
        flags_t f{};
        f[7] = 1;
        return f;
    }();
    // The optional separates two answers that are easily confused: an empty one means that no row
    // serves the pair, while ten zero flags mean that the pair is served without any capability
    // being reported.
    struct flag_case {
        img::fourcc_t src, dst;
        std::optional<flags_t> flags;
    };
    // The flags depend on the kind of step and not on the source alone: P180 to BGR4 reports the
    // view flag, P180 to ADI1 reports nothing. The last group holds the pairs without a row, among
    // them a source of 0.
    const flag_case cases[] = {
        {Y800, Y800, img_pipe::capability_flags(3, 6)}, {Y12p, I420, img_pipe::capability_flags(3, 6)},
        {RGGB, BGR3, img_pipe::capability_flags(0, 6)}, {BG12, YV12, img_pipe::capability_flags(0, 6)},
        {BG16, RGB6, img_pipe::capability_flags(0, 6)}, {PWL2, BGR4, img_pipe::capability_flags(0, 6)},
        {YUY2, YUY2, img_pipe::capability_flags(2, 4)}, {BA10, RAW1, img_pipe::capability_flags(1, 1)},
        {GB16, RAW2, img_pipe::capability_flags(1, 1)}, {PWL1, RGf0, img_pipe::capability_flags(1, 1)},
        {YUY2, BGR4, none},                             {BGR3, BGR3, none},
        {P180, BGR4, pol_view},                         {P180, ADI1, none},
        {MJPG, BGR4, std::nullopt},                     {Y800, RGGB, std::nullopt},
        {YUY2, I420, std::nullopt},                     {0, Y800, std::nullopt},
    };
    for (const flag_case& c : cases)
        EXPECT_EQ(img_pipe::can_transform(c.src, c.dst), c.flags) << conv_fcc_text(c.src) << " -> " << conv_fcc_text(c.dst);
    // In-place support is asked for with one FourCC and answers with the same kind of flags: Y10p
    // gets what Y12p to I420 gets, RGGB what RGGB to BGR3 gets.
    EXPECT_EQ(img_pipe::can_transform_inplace(Y10p), img_pipe::capability_flags(3, 6));
    EXPECT_EQ(img_pipe::can_transform_inplace(RGGB), img_pipe::capability_flags(0, 6));
    EXPECT_EQ(img_pipe::can_transform_inplace(NV12), std::nullopt);
    EXPECT_EQ(img_pipe::can_transform_inplace(img::make_fcc("YUYV")), std::nullopt);
}

TEST(ConversionTable, OneStepServesEveryDestinationOfARow)
{
    // The size is arbitrary here. Note the argument order of find_conversion_step below:
    // destination first, source second, the reverse of can_transform.
    const auto probe = [](img::fourcc_t fourcc) { return img_pipe::make_img_type(fourcc, 64, 32); };
    const auto bgr = img_pipe::find_conversion_step(probe(BGR3), probe(RGGB));
    const auto yv12 = img_pipe::find_conversion_step(probe(YV12), probe(RGGB));
    // Both optionals must hold a step before they are dereferenced.
    ASSERT_TRUE(bgr && yv12);
    // Equal pointers mean that one function serves both BGR3 and YV12 from RGGB, so it cannot
    // assume a particular output layout.
    EXPECT_EQ(bgr->conversion, yv12->conversion);
    // A step found for a pair of formats fills the conversion pointer and leaves the in-place one
    // null; preparing an in-place transform fills the latter.
    EXPECT_EQ(bgr->inplace, nullptr);
    EXPECT_FALSE(img_pipe::find_conversion_step(probe(BGR4), probe(MJPG)).has_value());
}

struct planar_case {
    img::fourcc_t src;
    img_pipe::pipe_params params;
};

TEST(ConversionPipe, PlanarOutputsDifferOnlyByPlaneOrder)
{
    img_pipe::pipe_params gamma;
    gamma.gamma = 0.5f;
    img_pipe::pipe_params colour;
    colour.saturation = 1.5f;
    colour.use_matrix_demosaic = 1;
    // Covers Bayer and mono sources, with neutral parameters and with adjustments switched on,
    // since the plane order has to hold on each of these paths.
    const planar_case cases[] = {{RGGB, {}}, {RGGB, gamma}, {BG12, colour}, {Y800, gamma}, {Y16, {}}};
    for (const planar_case& c : cases) {
        SCOPED_TRACE(conv_fcc_text(c.src));
        guarded_image src(c.src, 32, 16, 8);
        src.fill_random(7);
        guarded_image yv12(YV12, 32, 16, 8);
        guarded_image i420(I420, 32, 16, 8);
        // The two fills differ, so a byte that neither conversion writes shows up as a mismatch
        // instead of comparing equal by chance.
        yv12.fill(0x11);
        i420.fill(0x22);
        auto state = img_pipe::create_transform_state();
        img_pipe::transform_result result;
        // Destination comes before source. Both calls share one state, so the second must not
        // reuse the step in a way that keeps the first call's plane order.
        ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(yv12), conv_caller_desc(src, true), c.params, result));
        ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(i420), conv_caller_desc(src, true), c.params, result));
        for (int y = 0; y < 16; ++y)
            ASSERT_TRUE(std::equal(yv12.line(0, y), yv12.line(0, y) + 32, i420.line(0, y))) << "luma line " << y;
        for (int y = 0; y < 8; ++y) {
            // YV12 stores V before U and I420 stores U before V, hence plane 1 is compared with
            // plane 2 and the other way round. At 32 x 16 each chroma plane is 16 x 8.
            ASSERT_TRUE(std::equal(yv12.line(1, y), yv12.line(1, y) + 16, i420.line(2, y))) << "chroma line " << y;
            ASSERT_TRUE(std::equal(yv12.line(2, y), yv12.line(2, y) + 16, i420.line(1, y))) << "chroma line " << y;
        }
        EXPECT_NE(yv12.pixels(), std::vector<std::uint8_t>(yv12.pixels().size(), 0x11));
        EXPECT_TRUE(yv12.guards_intact());
        EXPECT_TRUE(i420.guards_intact());
    }
}

TEST(ConversionPipe, AnUnservedPairGetsTheRawCopyOnlyWhenAllowed)
{
    const int bytes = 1000;
    // The output holds 2000 bytes although the descriptor will claim 512. A copy of all 1000
    // source bytes would thus stay inside the vector and be caught at index 512.
    std::vector<std::uint8_t> jpeg(bytes), out(2 * bytes, 0x5A);
    // The product wraps at 256, and neighbouring bytes differ, so shifted data would not compare
    // equal.
    for (int i = 0; i < bytes; ++i)
        jpeg[std::size_t(i)] = static_cast<std::uint8_t>(i * 7);
    img::img_descriptor src{};
    src.fourcc = MJPG;
    src.width = 64;
    src.height = 48;
    src.buffer_size = bytes;
    src.planes[0] = {jpeg.data(), 0, 0};
    // BGR4 takes four bytes a pixel: 16 * 8 * 4 = 512, less than the 1000 bytes of the source.
    const img::img_descriptor dst = img::make_img_descriptor(img_pipe::make_img_type(BGR4, 16, 8), out.data());
    ASSERT_EQ(dst.buffer_size, 512);

    auto state = img_pipe::create_transform_state();
    img_pipe::pipe_params params;
    img_pipe::transform_result result;
    params.allow_raw_copy = 0;
    // With the raw copy forbidden, an unserved pair fails and the destination keeps its fill.
    EXPECT_FALSE(img_pipe::transform_pipe(*state, dst, src, params, result));
    EXPECT_EQ(out, std::vector<std::uint8_t>(2 * bytes, 0x5A));
    params.allow_raw_copy = 1;
    // The answer is still false although bytes are copied this time: the return value reports a
    // conversion, not the copy. The amount is the smaller of the two buffers, min(1000, 512) =
    // 512.
    EXPECT_FALSE(img_pipe::transform_pipe(*state, dst, src, params, result));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, jpeg.begin()));
    EXPECT_EQ(out[512], 0x5A) << "copied past the smaller buffer";
    // A failed search leaves no step behind in the state.
    EXPECT_EQ(state->cached_step().conversion, nullptr);
}

TEST(ConversionPipe, ColourPolarizationFramesGetANoticeInsteadOfAPicture)
{
    // Wide enough for the notice at scale 3.
    guarded_image src(P280, 1600, 64, 16);
    src.fill_random(3);
    guarded_image dst(BGR4, 800, 32, 16);
    dst.fill(0x77);
    auto state = img_pipe::create_transform_state();
    img_pipe::pipe_params params;
    params.polarization_mode = 5;
    img_pipe::transform_result result;
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src, true), params, result));
    // The bounds start inverted, so the first lit pixel sets both of them.
    int lit = 0, left = 800, right = -1;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 800; ++x) {
            // Blue, green and red must agree; the fourth byte of the pixel is left unchecked.
            const std::uint8_t* px = dst.line(0, y) + 4 * x;
            ASSERT_TRUE(px[0] == px[1] && px[1] == px[2]) << "the notice is grey on black";
            if (px[0] == 0xFF) {
                ++lit;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    // This count also gives the centre check its meaning: without a lit pixel the bounds would
    // stay at 800 and -1, whose middle of 399 would pass as centred.
    EXPECT_GT(lit, 500);
    EXPECT_NEAR((left + right) / 2, 400, 4) << "centred";
    EXPECT_TRUE(dst.guards_intact());

    // A mono sensor's frame is shown, not noted.
    guarded_image mono_src(P180, 1600, 64, 16);
    mono_src.fill_random(3);
    dst.fill(0x77);
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(mono_src, true), params, result));
    // Byte 2 of a BGR4 pixel is red. A random source gives many different values in a picture,
    // whereas a flat area gives one, so more than 16 distinct values tell the picture from a
    // notice.
    std::set<std::uint8_t> reds;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 800; ++x)
            reds.insert(dst.line(0, y)[4 * x + 2]);
    EXPECT_GT(reds.size(), 16u);
}

// Destination sizes: polarisation splits and pictures are half the source,
// its raw copies and every other conversion the source's own size.
std::pair<int, int> conv_dst_size(img::fourcc_t src, img::fourcc_t dst, int width, int height)
{
    // A 32 x 16 source gives 16 x 8 for a split or a picture, but 32 x 16 for RAW1 and RAW2.
    if (conv_is_polarization(src) && dst != RAW1 && dst != RAW2)
        return {width / 2, height / 2};
    return {width, height};
}

TEST(ConversionPipe, EveryRowRunsWithinItsImagesWithPaddedPitches)
{
    // Turns on many adjustments at once so that the filtering paths run too; the default
    // parameters cover the neutral paths.
    img_pipe::pipe_params busy;
    busy.white_balance_enable = 1;
    busy.white_balance_gains[0] = 1.5f;
    busy.gamma = 0.7f;
    busy.sharpness = 2;
    busy.brightness = 10;
    busy.saturation = 1.2f;
    busy.tonemapping_enable = 1;
    busy.bayer_green_smooth = 1;
    const int width = 32, height = 16;
    // Counts from one for the messages and also seeds the random fill, so a failing row sees the
    // same source again on the next run.
    int row_number = 0;
    // Walks the table itself rather than the lists, so the hidden copy rows are run as well.
    for (const img_pipe::conversion_table_row& row : img_pipe::transform_conversion_table()) {
        ++row_number;
        for (std::uint64_t s = 0; s < row.source_count; ++s) {
            for (std::uint64_t d = 0; d < row.destination_count; ++d) {
                const img::fourcc_t src_fcc = row.sources[s], dst_fcc = row.destinations[d];
                const auto [dw, dh] = conv_dst_size(src_fcc, dst_fcc, width, height);
                // The view modes 0 to 5 are tried for polarisation sources shown as BGR4; other
                // pairs run once, with mode 0.
                const bool views = dst_fcc == BGR4 && conv_is_polarization(src_fcc);
                for (int mode = 0; mode <= (views ? 5 : 0); ++mode) {
                    for (const img_pipe::pipe_params& base : {img_pipe::pipe_params{}, busy}) {
                        SCOPED_TRACE(::testing::Message() << "row " << row_number << " " << conv_fcc_text(src_fcc)
                                                          << " -> " << conv_fcc_text(dst_fcc) << " mode " << mode
                                                          << (base.sharpness != 0 ? " busy" : " neutral"));
                        // Source and destination get different padding, so a step that applies one
                        // image's pitch to the other goes astray and can be caught by the guards
                        // or the pixel checks.
                        guarded_image src(src_fcc, width, height, 24, 3);
                        src.fill_random(static_cast<std::uint32_t>(row_number));
                        const std::vector<std::uint8_t> before = src.pixels();
                        guarded_image dst(dst_fcc, dw, dh, 40, 5);
                        dst.fill(0xA5);
                        const std::vector<std::uint8_t> untouched = dst.pixels();
                        img_pipe::pipe_params params = base;
                        params.polarization_mode = mode;
                        img_pipe::transform_result result;
                        // A fresh state for each run keeps a step cached for an earlier
                        // combination from hiding a failed lookup.
                        auto state = img_pipe::create_transform_state();
                        ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src, true),
                                                             params, result));
                        EXPECT_TRUE(dst.guards_intact());
                        EXPECT_TRUE(src.guards_intact());
                        EXPECT_EQ(src.pixels(), before) << "a read-only source was written";
                        EXPECT_NE(dst.pixels(), untouched) << "the destination was not written";
                    }
                }
            }
        }
    }
}

// One 2 x 2 cell per line pair of a 12-bit packed polarisation frame: the
// sites hold 0xABC, 0x123 on the first line and 0x456, 0x789 on the second.
struct packed_pol_case {
    const char* name;
    img::fourcc_t src;
    img::fourcc_t words;   // the 16-bit form of the same sensor
    std::uint8_t lines[2][3];
};

// In the 12packed rows the outer bytes hold the upper eight bits of each sample and the middle
// byte both low nibbles, the first sample's in its lower half: 0xABC and 0x123 give AB, 3C, 12. In
// the 12p rows the bits run on from the lowest: BC, then A below 3, then 12.
const packed_pol_case k_packed_pol_cases[] = {
    {"mono_12packed", P1CP, P116, {{0xAB, 0x3C, 0x12}, {0x45, 0x96, 0x78}}},
    {"mono_12p", P1Cp, P116, {{0xBC, 0x3A, 0x12}, {0x56, 0x94, 0x78}}},
    {"colour_12packed", P2CP, P216, {{0xAB, 0x3C, 0x12}, {0x45, 0x96, 0x78}}},
    {"colour_12p", P2Cp, P216, {{0xBC, 0x3A, 0x12}, {0x56, 0x94, 0x78}}},
};

class PackedPolarization : public ::testing::TestWithParam<packed_pol_case> {};

TEST_P(PackedPolarization, UnpacksToTheWordsOfItsSensorAndConvertsAsThem)
{
    const packed_pol_case& c = GetParam();
    // Every cell alike; large enough for the demosaicing of the colour views.
    const int width = 16, height = 8;
    guarded_image src(c.src, width, height, 5, 1);
    guarded_image words(c.words, width, height, 3);
    // The 12-bit samples moved to the top of a 16-bit word, v << 4: 0xABC becomes 0xABC0. This is
    // the form the unpacking has to produce.
    const std::uint16_t values[2][2] = {{0xABC0, 0x1230}, {0x4560, 0x7890}};
    for (int y = 0; y < height; ++y) {
        for (int cell = 0; cell < width / 2; ++cell) {
            // Two pixels take three bytes in the packed frame and four in the 16-bit one, hence
            // the steps of 3 * cell and 4 * cell.
            std::copy(std::begin(c.lines[y % 2]), std::end(c.lines[y % 2]), src.line(0, y) + 3 * cell);
            for (int x = 0; x < 2; ++x) {
                const std::uint16_t v = values[y % 2][x];
                // Low byte first, so 0xABC0 is stored as C0, AB.
                words.line(0, y)[4 * cell + 2 * x] = static_cast<std::uint8_t>(v & 0xFF);
                words.line(0, y)[4 * cell + 2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
    auto state = img_pipe::create_transform_state();
    img_pipe::transform_result result;

    // RAW2 keeps the full sensor size, unlike the other destinations below, which are half as wide
    // and half as high.
    guarded_image raw(RAW2, width, height, 2);
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(raw), conv_caller_desc(src, true), {}, result));
    EXPECT_EQ(raw.pixels(), words.pixels());
    EXPECT_TRUE(raw.guards_intact());

    // Every other destination of the row gets the bytes the 16-bit source gives.
    for (const img::fourcc_t dst_fcc : img_pipe::list_transform_outputs(c.src)) {
        // Already compared above, and it would not fit the half-size images made here.
        if (dst_fcc == RAW2)
            continue;
        SCOPED_TRACE(conv_fcc_text(dst_fcc));
        guarded_image from_packed(dst_fcc, width / 2, height / 2, 4);
        guarded_image from_words(dst_fcc, width / 2, height / 2, 4);
        // Different fills again: bytes left unwritten by both conversions would make the
        // comparison fail.
        from_packed.fill(0x5A);
        from_words.fill(0xA5);
        ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(from_packed), conv_caller_desc(src, true), {},
                                             result));
        ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(from_words), conv_caller_desc(words, true), {},
                                             result));
        EXPECT_EQ(from_packed.pixels(), from_words.pixels());
        EXPECT_TRUE(from_packed.guards_intact());
    }
}

INSTANTIATE_TEST_SUITE_P(All, PackedPolarization, ::testing::ValuesIn(k_packed_pol_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A row lists the pair, yet its step cannot serve these images.
struct unrunnable_case {
    const char* name;
    img::fourcc_t src;
    int src_width, src_height;
    img::fourcc_t dst;
    int dst_width, dst_height;
};

// The 8 x 4 polarisation sources would need a 4 x 2 destination. YUY2 shares its chroma between
// two pixels, so a width of 5 leaves half a pair. The Y10p row halves the width, and the step does
// not scale.
const unrunnable_case k_unrunnable_cases[] = {
    {"polarization_split_not_half_the_source", P180, 8, 4, ADI1, 8, 4},
    {"polarization_picture_not_half_the_source", P180, 8, 4, BGR4, 8, 4},
    {"yuy2_of_odd_width", YUY2, 5, 2, BGR4, 5, 2},
    {"packed_mono_into_another_size", Y10p, 8, 2, Y800, 4, 2},
};

class UnrunnableRow : public ::testing::TestWithParam<unrunnable_case> {};

TEST_P(UnrunnableRow, AnswersFalseAndLeavesTheDestination)
{
    const unrunnable_case& c = GetParam();
    guarded_image src(c.src, c.src_width, c.src_height, 4);
    src.fill_random(11);
    guarded_image dst(c.dst, c.dst_width, c.dst_height, 4);
    dst.fill(0xC3);
    const std::vector<std::uint8_t> untouched = dst.pixels();
    // Makes sure that the refusal below comes from the step and not from a missing row.
    ASSERT_TRUE(img_pipe::can_transform(c.src, c.dst).has_value()) << "a row lists the pair";
    auto state = img_pipe::create_transform_state();
    img_pipe::transform_result result;
    img_pipe::pipe_params params;
    params.allow_raw_copy = 1;   // only for pairs no row lists
    EXPECT_FALSE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src, true), params, result));
    // The form without a result must refuse in the same way.
    EXPECT_FALSE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src, true), params));
    EXPECT_EQ(dst.pixels(), untouched);
    EXPECT_TRUE(dst.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(All, UnrunnableRow, ::testing::ValuesIn(k_unrunnable_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConversionPipe, TwoFramesOfOnePairSearchTheTableOnceAndPreparationSavesThatSearch)
{
    guarded_image src(Y16, 32, 16);
    src.fill_random(1);
    guarded_image dst(Y800, 32, 16);
    guarded_image other(BGR4, 32, 16);
    auto state = img_pipe::create_transform_state();
    img_pipe::transform_result result;
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src), {}, result));
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src), {}, result));
    // The second frame has the same pair of types and reuses the cached step, so two calls cost
    // one search.
    EXPECT_EQ(state->counters().table_searches, 1u);
    EXPECT_EQ(state->cached_dst_type().fourcc, Y800);
    EXPECT_EQ(state->cached_src_type().fourcc, Y16);
    // A new destination type no longer matches the cache, which brings the running total to two.
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(other), conv_caller_desc(src), {}, result));
    EXPECT_EQ(state->counters().table_searches, 2u);

    auto prepared = img_pipe::create_transform_state();
    ASSERT_TRUE(img_pipe::prepare_transform(prepared, dst.desc().type(), src.desc().type(), true));
    ASSERT_TRUE(img_pipe::transform_pipe(*prepared, conv_caller_desc(dst), conv_caller_desc(src), {}, result));
    // The count is still zero after a successful conversion: the lookup made while preparing is
    // not counted, and the frame found its step ready.
    EXPECT_EQ(prepared->counters().table_searches, 0u);
    // A failed preparation also clears what was cached, so the earlier Y16 to Y800 step does not
    // linger.
    EXPECT_FALSE(img_pipe::prepare_transform(*prepared, other.desc().type(), guarded_image(MJPG, 8, 8).desc().type()));
    EXPECT_EQ(prepared->cached_step().conversion, nullptr);
    ASSERT_TRUE(img_pipe::prepare_transform_inplace(prepared, img_pipe::make_img_type(RGGB, 32, 16), false));
    EXPECT_NE(prepared->cached_step().inplace, nullptr);
    // An empty state pointer is answered with false.
    EXPECT_FALSE(img_pipe::prepare_transform_inplace(img_pipe::transform_state_ptr{}, src.desc().type(), true));
}

TEST(ConversionPipe, RefusesADescriptorWhoseBufferIsTooSmall)
{
    guarded_image src(Y800, 32, 16, 16);
    src.fill_random(2);
    guarded_image dst(Y800, 32, 16);
    dst.fill(0x33);
    auto state = img_pipe::create_transform_state();
    img_pipe::transform_result result;
    // The fixture's own size counts no padding: the last lines would be read
    // past the end the caller promised.
    EXPECT_FALSE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), src.desc(), {}, result));
    EXPECT_EQ(dst.pixels(), std::vector<std::uint8_t>(32 * 16, 0x33));
    EXPECT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src), {}, result));
    // The source has padded lines and the destination has none, so this equality relies on
    // pixels() leaving the padding out.
    EXPECT_EQ(dst.pixels(), src.pixels());
}

struct required_case {
    const char* name;
    img::fourcc_t fourcc;
    std::int32_t width, height, pitch;
    std::int64_t bytes;     // worked out from the format's bits per pixel
};

const required_case k_required_cases[] = {
    {"mono8_tight", Y800, 32, 16, 32, 32 * 16},
    {"mono8_last_line_without_padding", Y800, 32, 16, 40, 40 * 15 + 32},
    {"mono16_two_bytes_a_pixel", Y16, 10, 3, 24, 24 * 2 + 10 * 2},
    {"bgr24_odd_width", BGR3, 10, 2, 32, 32 + 10 * 3},
    {"bgra32", BGR4, 10, 4, 48, 48 * 3 + 10 * 4},
    {"rgb64_tight", RGB6, 8, 2, 64, 2 * 8 * 8},
    {"packed10_four_pixels_in_five_bytes", Y10p, 32, 2, 48, 48 + 32 / 4 * 5},
    {"packed12_two_pixels_in_three_bytes", Y12p, 32, 2, 48, 48 + 32 / 2 * 3},
    {"yuy2_two_bytes_a_pixel", YUY2, 16, 4, 32, 4 * 16 * 2},
    {"y411_twelve_bits_a_pixel", Y411, 16, 2, 32, 32 + 16 * 12 / 8},
    {"pitch_one_short_of_a_line", Y800, 32, 16, 31, -1},
    {"bgra_pitch_short_of_a_line", BGR4, 10, 4, 39, -1},
    {"no_lines", Y800, 32, 0, 40, 0},
    {"i420_luma_and_two_quarter_planes", I420, 32, 16, 40, 32 * 16 + 2 * (16 * 8)},
    {"nv12_luma_and_half_height_chroma", NV12, 32, 16, 40, 32 * 16 + 32 * 8},
    {"yu8p_three_full_planes", YU8p, 32, 16, 40, 3 * 32 * 16},
};

class RequiredBufferBytes : public ::testing::TestWithParam<required_case> {};

TEST_P(RequiredBufferBytes, CoverEveryLineAtItsPitchButTheLast)
{
    const required_case& c = GetParam();
    // Only format, size and pitch are filled in; the plane pointer stays null, so the result must
    // come from these numbers alone.
    img::img_descriptor frame{};
    frame.fourcc = c.fourcc;
    frame.width = c.width;
    frame.height = c.height;
    frame.planes[0].pitch = c.pitch;
    EXPECT_EQ(img_pipe::required_buffer_bytes(frame), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(All, RequiredBufferBytes, ::testing::ValuesIn(k_required_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConversionPipe, TheFormWithoutAResultRunsWithDefaultParameters)
{
    guarded_image src(Y800, 32, 16, 8);
    src.fill_random(5);
    guarded_image plain(Y800, 32, 16, 8);
    guarded_image adjusted(Y800, 32, 16, 8);
    auto state = img_pipe::create_transform_state();
    img_pipe::pipe_params params;
    params.gamma = 0.5f;
    params.brightness = 40;
    // This overload leaves gamma and brightness out of account, so Y800 to Y800 is a plain copy
    // here. The call with a result below, given the same parameters, applies them.
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(plain), conv_caller_desc(src, true), params));
    EXPECT_EQ(plain.pixels(), src.pixels());
    img_pipe::transform_result result;
    ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(adjusted), conv_caller_desc(src, true), params, result));
    EXPECT_NE(adjusted.pixels(), src.pixels());
}

TEST(ConversionPipe, RawPolarizationCopiesKeepEveryLine)
{
    // Raw copies keep the 20 x 6 size of the source, where a split or a picture would halve it.
    // The paddings of 12 and 4 differ, so lines have to be copied one at a time.
    for (const auto& [src_fcc, dst_fcc] : {std::pair{P180, RAW1}, std::pair{P280, RAW1}, std::pair{P116, RAW2}}) {
        SCOPED_TRACE(conv_fcc_text(src_fcc));
        guarded_image src(src_fcc, 20, 6, 12);
        src.fill_random(9);
        guarded_image dst(dst_fcc, 20, 6, 4);
        auto state = img_pipe::create_transform_state();
        img_pipe::transform_result result;
        ASSERT_TRUE(img_pipe::transform_pipe(*state, conv_caller_desc(dst), conv_caller_desc(src), {}, result));
        EXPECT_EQ(dst.pixels(), src.pixels());
        EXPECT_TRUE(dst.guards_intact());
    }
}

TEST(ConversionPipe, FunctionSetMasksAndUnloading)
{
    const auto masks = img_pipe::list_function_set_masks();
    std::vector<std::uint64_t> expected;
    // The expectation is built from the features of the machine running the test, so it holds on
    // processors with different instruction sets.
    for (const auto& set : img_pipe::build_function_set_list(img_pipe::get_cpu_features()))
        expected.push_back(set.required_features);
    EXPECT_EQ(masks, expected);
    ASSERT_FALSE(masks.empty());
    // The portable set closes the list, after the sets that ask for more. The assertion above is
    // needed because back() on an empty vector is undefined.
    EXPECT_EQ(masks.back(), img_filter::cpu_feature_portable);

    img_pipe::filter_library_registry registry;
    // Stands in for a transform state: while the user count is above zero, unload() refuses,
    // because such a state may still hold pointers into the libraries.
    registry.add_user();
    EXPECT_FALSE(registry.unload()) << "a transform state still holds the libraries' kernels";
    registry.remove_user();
    EXPECT_TRUE(registry.unload());
    // loaded() stays true after unloading while the getters are gone, so it does not tell whether
    // there are kernels to be had.
    EXPECT_TRUE(registry.loaded());
    EXPECT_TRUE(registry.getters().empty());
}

} // namespace

/*
 * Checks the pixel format conversions of the portable and the SSE4.1 set: which set serves a
 * request, which values come out, and that the kernels stay inside their images. A search over the
 * sets in pipeline order answers each request and reports the set it came from, and the tests run
 * the kernels it finds on guarded images. Worked values pin the places where the two sets round
 * differently. Random images cover what must agree, between the sets, after a round trip or
 * between stripes and a whole image. The closing sweep runs the list entries under two memory
 * layouts.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/img/fcc_names.h"
#include "image_pipeline/kernels/bit_packing.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/rgb_mono_hsv.h"
#include "image_pipeline/kernels/yuv_kernels.h"

namespace {

using namespace img::fcc;
using img_filter::conversion_kernel;
using img_filter::filter_function_set;
using kernel_test::guarded_image;
using kernel_test::run_guarded;

// Serves both as the answer of a search and as the set a test asks for; none stands for a request
// that no set accepts.
enum class which { none, portable, sse41 };

// The two fields go together: a kernel is present exactly when the set is not none.
struct found {
    conversion_kernel kernel = nullptr;
    which set = which::none;
};

// The pipeline's search: sets in order, in each its conversion lists (first
// fitting entry with a kernel), then its unpack lookups.
found find_conversion(bool sse41_active, img::fourcc_t dst, img::fourcc_t src, int w, int h)
{
    std::vector<std::pair<filter_function_set, which>> sets;
    // SSE4.1 goes in first, so it wins each request it accepts; the portable set is always there
    // as the fallback.
    if (sse41_active)
        sets.emplace_back(img_filter::sse41_function_set(), which::sse41);
    sets.emplace_back(img_filter::c_function_set(), which::portable);
    // No image exists at this point, so the buffer size is left at 0 and the search goes by
    // format, width and height.
    const img::img_type dt{dst, w, h, 0}, st{src, w, h, 0};
    for (const auto& [set, id] : sets) {
        for (std::uint64_t i = 0; i < set.conversion_kernel_count; ++i) {
            const auto list = set.conversion_kernels[i]();
            for (std::uint64_t e = 0; e < list.count; ++e) {
                const auto& d = list.entries[e];
                // All conditions must hold at once. RGB6 to GRCP at 17x5, for instance, finds
                // nothing in the portable set because its height is odd, while 17x4 is accepted.
                if (d.dst_fourcc == dst && d.src_fourcc == src && d.kernel && w >= d.min_width && h >= d.min_height
                    && w % d.width_multiple == 0 && h % d.height_multiple == 0)
                    return {d.kernel, id};
            }
        }
        // The unpack lookups of a set are asked after its own lists but before the next set, so an
        // SSE4.1 unpack still comes ahead of a portable list entry.
        for (std::uint64_t i = 0; i < set.unpack_lookup_count; ++i)
            if (auto k = set.unpack_lookups[i](dt, st))
                return {k, id};
    }
    return {};
}

// Gives the kernel of one particular set, or null when another set would serve the request. A test
// that asks for SSE4.1 therefore cannot end up comparing the portable kernel with itself.
conversion_kernel kernel_of(which set, img::fourcc_t dst, img::fourcc_t src, int w, int h)
{
    const found f = find_conversion(set == which::sse41, dst, src, w, h);
    return f.set == set ? f.kernel : nullptr;
}

// Writes 16-bit samples into plane 0 from the start of a line, low byte first; x counts bytes, so
// sample i lands at 2i and 2i + 1. The caller must not pass more words than the line holds.
void put_words(guarded_image& img, int line, std::initializer_list<std::uint16_t> words)
{
    int x = 0;
    for (std::uint16_t w : words) {
        img.line(0, line)[x++] = static_cast<std::uint8_t>(w);
        img.line(0, line)[x++] = static_cast<std::uint8_t>(w >> 8);
    }
}

// Copies the first n bytes of a line. The count is in bytes, not pixels, so a BGR4 line of w
// pixels needs 4 * w.
std::vector<std::uint8_t> line_bytes(const guarded_image& img, int plane, int line, int n)
{
    return {img.line(plane, line), img.line(plane, line) + n};
}

// The counterpart of put_words for one sample. The index counts words: in RGB6, with four words to
// a pixel, the blue of pixel x is word 4 * x. The shift binds tighter than the or, so the high
// byte is moved up first.
std::uint16_t conv_word(const guarded_image& img, int plane, int line, int x)
{
    return static_cast<std::uint16_t>(img.line(plane, line)[2 * x] | img.line(plane, line)[2 * x + 1] << 8);
}

// --- Entry selection ----------------------------------------------------------

struct selection_case {
    const char* name;
    img::fourcc_t dst, src;
    int w, h;
    which with_sse41; // the set that serves it when both are active
    // The set expected when SSE4.1 is left out of the search, as on a processor without it.
    which portable_only;
};

// Several rows come in pairs around a limit. BGR3 to RGGB is portable at 15 wide and SSE4.1 at 16.
// RGB6 to GRCP shows that the sets have different rules: the portable one takes 17x4 but not an
// odd height, and SSE4.1 takes 16x5 but not 17 wide.
const selection_case k_selection[] = {
    {"grcp_17x4_portable", GRCP, RGB6, 17, 4, which::portable, which::portable},
    {"grcp_17x5_nothing", GRCP, RGB6, 17, 5, which::none, which::none},
    {"grcp_16x5_sse41_only", GRCP, RGB6, 16, 5, which::sse41, which::none},
    {"grap_height_6_nothing", GRAp, RGB6, 8, 6, which::none, which::none},
    {"grap_height_8", GRAp, RGB6, 10, 8, which::portable, which::portable},
    {"bgr3_to_rggb_15_wide", RGGB, BGR3, 15, 3, which::portable, which::portable},
    {"bgr3_to_rggb_16_wide", RGGB, BGR3, 16, 3, which::sse41, which::portable},
    {"y16_to_y10p_width_6", Y10p, Y16, 6, 2, which::none, which::none},
    {"y16_to_y12p_width_14", Y12p, Y16, 14, 2, which::portable, which::portable},
    {"y16_to_y12p_width_16", Y12p, Y16, 16, 2, which::sse41, which::portable},
    {"unpack_grcp_to_bg16", BG16, GRCp, 16, 2, which::sse41, which::portable},
    {"unpack_width_7", BG16, GRCp, 7, 2, which::portable, which::portable},
    {"unpack_from_bg16_nothing", BA81, RGB6, 16, 2, which::none, which::none},
    {"unpack_to_rgb6_nothing", RGB6, Y10p, 16, 2, which::none, which::none},
    {"unpack_p1cp_to_p116", P116, P1CP, 16, 2, which::sse41, which::portable},
    {"unpack_colour_12p_to_p216_6_wide", P216, P2Cp, 6, 2, which::portable, which::portable},
    {"unpack_p1cp_to_the_colour_form_nothing", P216, P1CP, 16, 2, which::none, which::none},
    {"unpack_p2cp_to_bayer_words_nothing", BG16, P2CP, 16, 2, which::none, which::none},
    {"unpack_p1cp_to_mono_words_nothing", Y16, P1Cp, 16, 2, which::none, which::none},
    {"unpack_p1cp_to_bytes_nothing", P180, P1CP, 16, 2, which::none, which::none},
    {"yu8p_to_bgr3_15_wide", BGR3, YU8p, 15, 2, which::portable, which::portable},
    {"yu8p_to_bgr3_16_wide", BGR3, YU8p, 16, 2, which::sse41, which::portable},
    {"yuy2_from_yu8p_width_5", YUY2, YU8p, 5, 2, which::none, which::none},
    {"yuy2_to_bgr4_portable_only", BGR4, YUY2, 64, 2, which::portable, which::portable},
    {"yufp_to_rgb6_sse41_only", RGB6, YUfp, 8, 2, which::sse41, which::none},
    {"y800_to_yv12_portable", YV12, Y800, 5, 2, which::portable, which::portable},
    {"rgb6_to_bgr3_12_wide", BGR3, RGB6, 12, 2, which::portable, which::portable},
    {"rgb6_to_bgr4_4_wide", BGR4, RGB6, 4, 2, which::sse41, which::portable},
    {"luma_7_wide", Y800, BGR3, 7, 2, which::portable, which::portable},
    {"yu8p_to_yv12_32_wide", YV12, YU8p, 32, 2, which::sse41, which::portable},
};

class ConversionSelection : public ::testing::TestWithParam<selection_case> {};

TEST_P(ConversionSelection, TheRightSetServes)
{
    const auto& c = GetParam();
    // The same request is searched twice, so each row also tells what is left when SSE4.1 is
    // absent.
    EXPECT_EQ(find_conversion(true, c.dst, c.src, c.w, c.h).set, c.with_sse41);
    EXPECT_EQ(find_conversion(false, c.dst, c.src, c.w, c.h).set, c.portable_only);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConversionSelection, ::testing::ValuesIn(k_selection),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConversionSelection, DifferentSizesNeverMatchAnEntry)
{
    const auto set = img_filter::c_function_set();
    // Formats and widths fit and the heights differ by one line, so each lookup has to compare
    // both sizes and not trust the destination alone.
    const img::img_type dst{BG16, 16, 4, 0}, src{GRCp, 16, 5, 0};
    for (std::uint64_t i = 0; i < set.unpack_lookup_count; ++i)
        EXPECT_EQ(set.unpack_lookups[i](dst, src), nullptr);
}

TEST(ConversionSelection, Y800ToYv12TakesTheGreyChromaKernel)
{
    guarded_image src(Y800, 6, 4), dst(YV12, 6, 4);
    // Luma is 77 and the destination starts at 0, so a 128 in the chroma planes can only have been
    // written by the kernel.
    src.fill(77);
    dst.fill(0);
    run_guarded(find_conversion(false, YV12, Y800, 6, 4).kernel, dst, src);
    // A 6x4 image has chroma planes of 3 bytes on 2 lines. 128 is the neutral value, which makes
    // the picture grey.
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < 2; ++y)
            EXPECT_EQ(line_bytes(dst, p, y, 3), std::vector<std::uint8_t>(3, 128));
    // The last pixel of the last line shows that the luma is copied over the full image.
    EXPECT_EQ(dst.line(0, 3)[5], 77);
}

// --- Packed layouts: worked values and round trips ------------------------------

struct layout_case {
    const char* name;
    img::fourcc_t packed;
    std::vector<std::uint8_t> bytes;    // one group or two
    // The values are moved up to the top of the word: the 12-bit value ABC becomes ABC0, and the
    // 10-bit value 3FF becomes FFC0.
    std::vector<std::uint16_t> words16; // unpacked to 16 bits
};

// Each 12-bit row holds the values ABC and 123. Y12p stores the low bits first: BC, then 3A with
// the A on top of the first value and the 3 below the second, then 12. Y12P stores the high bytes
// AB and 12 around the shared byte 3C, and Y1DP puts that byte last. The 10-bit rows hold 3FF,
// 001, 200 and 155. In Y10P the last byte 47 carries the low two bits of all four, first pixel
// lowest: 3, 1, 0, 1.
const layout_case k_layouts[] = {
    {"y12p", Y12p, {0xBC, 0x3A, 0x12}, {0xABC0, 0x1230}},
    {"y12P", Y12P, {0xAB, 0x3C, 0x12}, {0xABC0, 0x1230}},
    {"y1dp", Y1DP, {0xAB, 0x12, 0x3C}, {0xABC0, 0x1230}},
    {"y10p", Y10p, {0xFF, 0x07, 0x00, 0x60, 0x55}, {0xFFC0, 0x0040, 0x8000, 0x5540}},
    {"y10P", Y10P, {0xFF, 0x00, 0x80, 0x55, 0x47}, {0xFFC0, 0x0040, 0x8000, 0x5540}},
};

class PackedLayouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(PackedLayouts, WorkedValuesUnpackAndPackInBothSets)
{
    const auto& c = GetParam();
    const int sites = int(c.words16.size());
    // Two pixels to a 12-bit group and four to a 10-bit one give widths of 20 and 40.
    const int w = sites * 10; // several groups, enough for the SSE4.1 steps
    guarded_image packed(c.packed, w, 2);
    // The same group is written ten times on both lines, so the expected value of pixel x depends
    // on x modulo the group size alone.
    for (int y = 0; y < 2; ++y)
        for (int g = 0; g < 10; ++g)
            std::memcpy(packed.line(0, y) + g * c.bytes.size(), c.bytes.data(), c.bytes.size());
    for (which set : {which::portable, which::sse41}) {
        SCOPED_TRACE(set == which::portable ? "portable" : "sse41");
        guarded_image y16(Y16, w, 2), y8(Y800, w, 2);
        const auto to16 = kernel_of(set, Y16, c.packed, w, 2);
        const auto to8 = kernel_of(set, Y800, c.packed, w, 2);
        ASSERT_NE(to16, nullptr);
        ASSERT_NE(to8, nullptr);
        run_guarded(to16, y16, packed);
        run_guarded(to8, y8, packed);
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(conv_word(y16, 0, 1, x), c.words16[x % sites]) << x;
            // The 8-bit form is the high byte of the word, cut off and not rounded: ABC0 gives AB.
            EXPECT_EQ(y8.line(0, 1)[x], c.words16[x % sites] >> 8) << x;
        }
        // Back into the packed format where this set packs it.
        if (auto pack = kernel_of(set, c.packed, Y16, w, 2)) {
            guarded_image again(c.packed, w, 2);
            run_guarded(pack, again, y16);
            // Exact equality is possible because whole groups have no spare bits; each bit of the
            // packed bytes belongs to some pixel.
            EXPECT_EQ(again.pixels(), packed.pixels());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PackedLayouts, ::testing::ValuesIn(k_layouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackedLayouts, RandomFramesSurviveUnpackAndPackInEveryLayout)
{
    for (img::fourcc_t f : {Y10p, Y10P, Y12p, Y12P, Y1DP}) {
        // All widths are multiples of 4, so lines hold whole groups in both the 10-bit and the
        // 12-bit layouts, and any random bytes form a valid frame.
        for (int w : {16, 20, 36, 124}) {
            SCOPED_TRACE(std::string(img::fcc_to_name(f)) + " width " + std::to_string(w));
            guarded_image packed(f, w, 3);
            packed.fill_random(w);
            for (which set : {which::portable, which::sse41}) {
                const auto unpack = kernel_of(set, Y16, f, w, 3);
                // Packing goes through the plain search, so where SSE4.1 has no fitting entry the
                // portable packer takes over. Unpacking must come from the set under test.
                const auto pack = find_conversion(set == which::sse41, f, Y16, w, 3).kernel;
                ASSERT_NE(unpack, nullptr);
                ASSERT_NE(pack, nullptr);
                guarded_image y16(Y16, w, 3), again(f, w, 3);
                run_guarded(unpack, y16, packed);
                run_guarded(pack, again, y16);
                EXPECT_EQ(again.pixels(), packed.pixels());
            }
        }
    }
}

TEST(PackedLayouts, WordFormatsDropBitsAboveTheValue)
{
    guarded_image src(BG10, 8, 1), to16(BG16, 8, 1), to8(BA81, 8, 1);
    // The third word has bit 15 set above its ten value bits. Once that bit is dropped it equals
    // the first word, 3FF, and so must give the same results: FFC0 in 16 bits and FF in 8. The
    // second, 155, gives 5540 and 55.
    put_words(src, 0, {0x03FF, 0x0155, 0x83FF, 0, 0, 0, 0, 0});
    for (which set : {which::portable, which::sse41}) {
        run_guarded(kernel_of(set, BG16, BG10, 8, 1), to16, src);
        run_guarded(kernel_of(set, BA81, BG10, 8, 1), to8, src);
        EXPECT_EQ(conv_word(to16, 0, 0, 0), 0xFFC0);
        EXPECT_EQ(conv_word(to16, 0, 0, 1), 0x5540);
        EXPECT_EQ(conv_word(to16, 0, 0, 2), 0xFFC0);
        EXPECT_EQ(to8.line(0, 0)[0], 0xFF);
        EXPECT_EQ(to8.line(0, 0)[1], 0x55);
        EXPECT_EQ(to8.line(0, 0)[2], 0xFF);
    }
}

TEST(PackedLayouts, UnpackAgreesBetweenSetsOnEveryKindAndOddWidths)
{
    for (img::fourcc_t f : {BG10, BGAP, BGAp, BG12, BGDP, BGCP, BGCp}) {
        // Widths 13, 17 and 31 end in the middle of a group or a block, so the line ends are
        // compared as well. The selection table shows width 7 going to the portable set, and the
        // list starts just above that.
        for (int w : {8, 13, 17, 31, 64}) {
            SCOPED_TRACE(std::string(img::fcc_to_name(f)) + " width " + std::to_string(w));
            guarded_image src(f, w, 2);
            src.fill_random(w * 7);
            for (img::fourcc_t dst_f : {BG16, BA81}) {
                guarded_image a(dst_f, w, 2), b(dst_f, w, 2);
                run_guarded(kernel_of(which::portable, dst_f, f, w, 2), a, src);
                run_guarded(kernel_of(which::sse41, dst_f, f, w, 2), b, src);
                EXPECT_EQ(a.pixels(), b.pixels());
            }
        }
    }
}

// The 12-bit packed polarisation frames share the mono layouts of their
// names: the same bytes give the same words, in either set.
TEST(PackedLayouts, PolarizationFramesUnpackAsTheirMonoLayoutInBothSets)
{
    struct pol_layout {
        img::fourcc_t packed, words, mono;
    };
    // The case of the last letter picks the byte layout, Y12P or Y12p, and the digit after the P
    // picks the word format of the result. The mono layout in the third column gives the
    // reference.
    for (const pol_layout l : {pol_layout{P1CP, P116, Y12P}, pol_layout{P1Cp, P116, Y12p},
                               pol_layout{P2CP, P216, Y12P}, pol_layout{P2Cp, P216, Y12p}}) {
        for (int w : {8, 14, 16, 34, 64}) {
            SCOPED_TRACE(std::string(img::fcc_to_name(l.packed)) + " width " + std::to_string(w));
            guarded_image src(l.packed, w, 4, 3, 1);
            src.fill_random(w * 5);
            guarded_image mono(l.mono, w, 4);
            // Source and mono image have different pitches, so the bytes are copied line by line,
            // as many as a mono line holds.
            for (int y = 0; y < 4; ++y)
                std::memcpy(mono.line(0, y), src.line(0, y), std::size_t(mono.line_bytes(0)));
            guarded_image expected(Y16, w, 4);
            // The reference is made once, by the portable mono kernel, and both sets are held
            // against it.
            run_guarded(kernel_of(which::portable, Y16, l.mono, w, 4), expected, mono);
            for (which set : {which::portable, which::sse41}) {
                SCOPED_TRACE(set == which::portable ? "portable" : "sse41");
                guarded_image out(l.words, w, 4, 5);
                run_guarded(kernel_of(set, l.words, l.packed, w, 4), out, src);
                // The formats differ in name but both hold one 16-bit word to a pixel, so their
                // pixel bytes can be compared directly.
                EXPECT_EQ(out.pixels(), expected.pixels());
            }
        }
    }
}

TEST(PackedLayouts, ExpandAndReduce)
{
    for (which set : {which::portable, which::sse41}) {
        // Widths on both sides of 16, and a single pixel, so that whole blocks and line ends are
        // both covered.
        for (int w : {1, 15, 16, 17, 40}) {
            guarded_image y16(Y16, w, 2), y8(Y800, w, 2), back(Y16, w, 2);
            y16.fill_random(w);
            // Written after the random fill, so the first sample is known: 1234 reduces to 12 and
            // expands to 1200. The low byte is filled with zero and not with a copy of the high
            // one.
            put_words(y16, 0, {0x1234});
            run_guarded(kernel_of(set, Y800, Y16, w, 2), y8, y16);
            EXPECT_EQ(y8.line(0, 0)[0], 0x12);
            run_guarded(kernel_of(set, Y16, Y800, w, 2), back, y8);
            EXPECT_EQ(conv_word(back, 0, 0, 0), 0x1200);
            // The second line holds random samples; each loses its low byte and keeps its high
            // byte.
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(conv_word(back, 0, 1, x), conv_word(y16, 0, 1, x) & 0xFF00);
        }
    }
}

// --- Bayer re-mosaic ---------------------------------------------------------------

TEST(BayerRemosaic, EightBitSitesTakeTheirChannel)
{
    guarded_image src(BGR3, 5, 3), dst(BA81, 5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c)
                src.line(0, y)[3 * x + c] = static_cast<std::uint8_t>(100 * c + 10 * y + x); // B 0.., G 100.., R 200..
    // The value tells channel, line and column apart, and the largest, 200 + 20 + 4 = 224, still
    // fits a byte. A sample taken from the wrong place therefore shows where it came from.
    run_guarded(kernel_of(which::portable, BA81, BGR3, 5, 3), dst, src);
    // Written out by hand: blue and green alternate on even lines, green and red on odd ones.
    const char* rows[3] = {"BGBGB", "GRGRG", "BGBGB"};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const int c = rows[y][x] == 'B' ? 0 : rows[y][x] == 'G' ? 1 : 2;
            EXPECT_EQ(dst.line(0, y)[x], 100 * c + 10 * y + x) << x << "," << y;
        }
}

TEST(BayerRemosaic, SixteenBitDepthsAndGrbgOrder)
{
    for (auto [f, expected] : {std::pair{BA16, 0xFFFF}, std::pair{BA12, 0x0FFF}, std::pair{BA10, 0x03FF}}) {
        guarded_image src(RGB6, 4, 2), dst(f, 4, 2);
        src.fill(0);
        // green words 0xFFFF everywhere, red 0x0040, blue 0x003F
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                // An RGB6 pixel is four words, low byte first, in the order blue, green, red,
                // alpha. Index 0 is thus the low byte of blue and index 4 the low byte of red.
                std::uint8_t* p = src.line(0, y) + 8 * x;
                p[0] = 0x3F;            // blue
                p[2] = p[3] = 0xFF;     // green
                p[4] = 0x40;            // red
                p[6] = p[7] = 0x12;     // alpha, never read
            }
        run_guarded(kernel_of(which::portable, f, RGB6, 4, 2), dst, src);
        // Samples are shifted down to the depth without rounding. With the 10-bit shift of 6, 40
        // gives 1 while 3F, one below it, gives 0; rounding would have made it 1. The 12-bit shift
        // of 4 gives 4 and 3.
        const int shift = f == BA16 ? 0 : (f == BA12 ? 4 : 6);
        // GRBG: line 0 G R G R, line 1 B G B G
        EXPECT_EQ(conv_word(dst, 0, 0, 0), expected);
        EXPECT_EQ(conv_word(dst, 0, 0, 1), 0x40 >> shift);
        EXPECT_EQ(conv_word(dst, 0, 1, 0), 0x3F >> shift);
        EXPECT_EQ(conv_word(dst, 0, 1, 1), expected);
    }
}

TEST(BayerRemosaic, PackedLinesWriteWholeGroupsOnly)
{
    guarded_image src(RGB6, 10, 4), dst(GRAp, 10, 4);
    src.fill_random(1);
    dst.fill(0xEE);
    run_guarded(kernel_of(which::portable, GRAp, RGB6, 10, 4), dst, src);
    // Four pixels take five bytes, so ten pixels hold two whole groups, or ten bytes. The two
    // pixels left over are not packed, and the bytes from index 10 on keep their fill.
    for (int y = 0; y < 4; ++y)
        for (int i = 10; i < dst.line_bytes(0); ++i)
            EXPECT_EQ(dst.line(0, y)[i], 0xEE) << i;

    // Two pixels take three bytes here: five pixels give two groups, or six bytes, and byte 6
    // stays as filled. The second check makes sure that the first six were written.
    guarded_image src5(RGB6, 5, 2), dst5(GRCp, 5, 2);
    src5.fill_random(2);
    dst5.fill(0xEE);
    run_guarded(kernel_of(which::portable, GRCp, RGB6, 5, 2), dst5, src5);
    EXPECT_EQ(dst5.line(0, 0)[6], 0xEE);
    EXPECT_NE(line_bytes(dst5, 0, 0, 6), std::vector<std::uint8_t>(6, 0xEE));

    // One pixel makes no whole group, so the image must come back untouched.
    guarded_image src1(RGB6, 1, 2), dst1(GRCp, 1, 2);
    src1.fill_random(3);
    dst1.fill(0xEE);
    run_guarded(kernel_of(which::portable, GRCp, RGB6, 1, 2), dst1, src1);
    EXPECT_EQ(dst1.pixels(), std::vector<std::uint8_t>(dst1.pixels().size(), 0xEE));
}

TEST(BayerRemosaic, BothSetsAgreeAndIgnoreTheFourthChannel)
{
    struct pair_case { img::fourcc_t dst, src; };
    for (const auto c : {pair_case{RGGB, BGR3}, pair_case{GBRG, BGR4}, pair_case{BGCP, RGB6}, pair_case{GRDP, RGB6},
                         pair_case{RGCp, RGB6}}) {
        for (int w : {16, 18, 34, 50}) {
            SCOPED_TRACE(std::string(img::fcc_to_name(c.dst)) + " width " + std::to_string(w));
            guarded_image src(c.src, w, 5);
            src.fill_random(w);
            guarded_image a(c.dst, w, 5), b(c.dst, w, 5);
            // The portable entries for the 12-bit formats refuse five lines, so the lookup is
            // asked with a height of 4 to get the kernel. The images themselves stay five lines
            // high.
            run_guarded(kernel_of(which::portable, c.dst, c.src, w, c.dst == BGCP || c.dst == GRDP || c.dst == RGCp ? 4 : 5), a, src);
            run_guarded(kernel_of(which::sse41, c.dst, c.src, w, 5), b, src);
            // Portable 12-bit entries need even heights: compare the first four lines then.
            const auto pa = a.pixels(), pb = b.pixels();
            const std::size_t n = c.src == RGB6 ? std::size_t(a.line_bytes(0)) * 4 : pa.size();
            if (c.src != RGB6)
                EXPECT_EQ(pa, pb);
            else
                EXPECT_TRUE(std::equal(pa.begin(), pa.begin() + n, pb.begin()));
            // The fourth channel is never read.
            if (c.src != BGR3) {
                // Bytes in a source pixel: BGR4 has 4, and RGB6 has 8 in four words.
                const int bytes = c.src == BGR4 ? 4 : 8;
                for (int y = 0; y < 5; ++y)
                    for (int x = 0; x < w; ++x)
                        src.line(0, y)[x * bytes + bytes - 1] ^= 0x5A;
                guarded_image again(c.dst, w, 5);
                run_guarded(kernel_of(which::sse41, c.dst, c.src, w, 5), again, src);
                EXPECT_EQ(again.pixels(), pb);
            }
        }
    }
}

TEST(BayerRemosaic, StripesEqualTheWholeImage)
{
    const int w = 24, h = 200;
    guarded_image src(RGB6, w, h);
    src.fill_random(9);
    for (which set : {which::portable, which::sse41}) {
        // Looked up for the full height and then reused for each stripe.
        const auto kernel = kernel_of(set, BGDP, RGB6, w, h);
        ASSERT_NE(kernel, nullptr);
        guarded_image whole(BGDP, w, h), striped(BGDP, w, h);
        run_guarded(kernel, whole, src);
        // The stripes cover all 200 lines, and each starts on an even one. A re-mosaic picks the
        // channel by the parity of the line, counted from the start of what it is given, so an odd
        // start would swap the two kinds of line.
        for (auto [first, lines] : {std::pair{0, 64}, std::pair{64, 64}, std::pair{128, 72}}) {
            // The descriptors are copies that share the pixels of the full images. Moving plane 0
            // and setting the height is enough, as both formats have a single plane.
            img::img_descriptor d = striped.desc(), s = src.desc();
            d.height = s.height = lines;
            d.planes[0].data += std::ptrdiff_t(first) * d.planes[0].pitch;
            s.planes[0].data += std::ptrdiff_t(first) * s.planes[0].pitch;
            kernel(d, s);
        }
        // These calls bypass run_guarded, so the guards are looked at once after the last stripe.
        EXPECT_TRUE(striped.guards_intact());
        EXPECT_EQ(striped.pixels(), whole.pixels());
    }
}

// --- YUV ---------------------------------------------------------------------------

struct bgr { int b, g, r; };

// Converts a line of 16 equal pixels and returns one of them. Sixteen is the width from which
// SSE4.1 serves this conversion, and pixel 7 lies inside that block, so the result is the vector
// code's.
bgr yu8p_pixel_to_bgr(which set, int y, int u, int v)
{
    const int w = 16;
    guarded_image src(YU8p, w, 1), dst(BGR3, w, 1);
    for (int i = 0; i < w; ++i) {
        src.line(0, 0)[i] = static_cast<std::uint8_t>(y);
        src.line(1, 0)[i] = static_cast<std::uint8_t>(u);
        src.line(2, 0)[i] = static_cast<std::uint8_t>(v);
    }
    run_guarded(kernel_of(set, BGR3, YU8p, w, 1), dst, src);
    const std::uint8_t* p = dst.line(0, 0) + 3 * 7;
    return {p[0], p[1], p[2]};
}

TEST(YuvKernels, Yu8pToBgrWorkedValuesPerVariant)
{
    struct row { int y, u, v; bgr portable, sse41; };
    // The sets differ by one in two weights: 21 against 22 for U in green, and 87 against 88 for V
    // in red, all in 64ths. In the first row V is 127 above the middle, so red is 87 * 127 / 64 =
    // 172 in one and 88 * 127 / 64 = 174 in the other. Negative sums end at 0.
    const row rows[] = {
        {0, 128, 255, {0, 0, 172}, {0, 0, 174}},
        {128, 0, 128, {0, 170, 128}, {0, 172, 128}},
        {150, 44, 21, {4, 252, 4}, {4, 254, 2}},
        {0, 0, 128, {0, 42, 0}, {0, 44, 0}},
        {255, 128, 128, {255, 255, 255}, {255, 255, 255}},
    };
    for (const auto& r : rows) {
        const bgr p = yu8p_pixel_to_bgr(which::portable, r.y, r.u, r.v);
        const bgr s = yu8p_pixel_to_bgr(which::sse41, r.y, r.u, r.v);
        // The results are compared as arrays because the bgr struct has no equality operator.
        EXPECT_EQ((std::array{p.b, p.g, p.r}), (std::array{r.portable.b, r.portable.g, r.portable.r})) << r.y << " " << r.u << " " << r.v;
        EXPECT_EQ((std::array{s.b, s.g, s.r}), (std::array{r.sse41.b, r.sse41.g, r.sse41.r})) << r.y << " " << r.u << " " << r.v;
    }
}

// Every (U, V) pair at the luma extremes and the middle, against the SSE4.1
// weights applied sample by sample: the vector sums must stay exact where
// they come closest to the 16-bit limits.
TEST(YuvKernels, Sse41Yu8pToBgrMatchesItsWeightsForEveryChromaPair)
{
    // The shift comes before the clamp: a negative sum stays negative and becomes 0, and a sum of
    // 256 or more after the shift becomes 255.
    const auto channel = [](int sum) { return std::clamp(sum >> 6, 0, 255); };
    const int w = 256, h = 256;
    for (const int luma : {0, 128, 255}) {
        guarded_image src(YU8p, w, h), dst(BGR3, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                src.line(0, y)[x] = static_cast<std::uint8_t>(luma);
                src.line(1, y)[x] = static_cast<std::uint8_t>(x);
                src.line(2, y)[x] = static_cast<std::uint8_t>(y);
            }
        run_guarded(kernel_of(which::sse41, BGR3, YU8p, w, h), dst, src);
        int mismatches = 0;
        for (int v = 0; v < h; ++v)
            for (int u = 0; u < w; ++u) {
                const std::uint8_t* p = dst.line(0, v) + 3 * u;
                const int cu = u - 128, cv = v - 128;
                // The largest sum is that of blue at full luma, 64 * 255 + 111 * 127 = 30417,
                // which stays below the 16-bit limit of 32767. The smallest is 111 * -128 =
                // -14208.
                const std::array<int, 3> expected = {channel(64 * luma + 111 * cu), channel(64 * luma - 22 * cu - 45 * cv),
                                                     channel(64 * luma + 88 * cv)};
                // Every mismatch is counted but the first five are printed, as one wrong weight
                // could otherwise fill the log with thousands of lines.
                if (std::array<int, 3>{p[0], p[1], p[2]} != expected && ++mismatches <= 5)
                    ADD_FAILURE() << "Y " << luma << " U " << u << " V " << v << ": " << int(p[0]) << " " << int(p[1])
                                  << " " << int(p[2]);
            }
        EXPECT_EQ(mismatches, 0) << "luma " << luma;
    }
}

TEST(YuvKernels, Yuy2PairToBgr4)
{
    guarded_image src(YUY2, 2, 1), dst(BGR4, 2, 1);
    // Luma 255 and 0 around neutral chroma: the first pixel must turn out white and the second
    // black, both with an opaque fourth byte.
    const std::uint8_t pair[4] = {255, 128, 0, 128};
    std::memcpy(src.line(0, 0), pair, 4);
    run_guarded(kernel_of(which::portable, BGR4, YUY2, 2, 1), dst, src);
    EXPECT_EQ(line_bytes(dst, 0, 0, 8), (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 255}));
}

// One group of each packed format, its bytes written out by hand in the
// format's own order, with U and V far apart: a kernel or layout that mixes
// them up turns the blue pixels red.
struct packed_group_case {
    const char* name;
    img::fourcc_t fourcc;
    // The pixels of one group, used as the width of the image, so the line is exactly the bytes
    // given.
    int pixels;
    std::vector<std::uint8_t> group;   // Y of pixel i is 100 + 10 * i, U 200, V 60
};

// The four-pixel formats differ in where the chroma sits among six bytes: Y411 has U at 0 and V at
// 3, Y412 has U at 2 and V at 5. In the two-pixel formats it is the odd bytes for YUY2 and the
// even ones for UYVY.
const packed_group_case k_packed_group_cases[] = {
    {"yuy2", YUY2, 2, {100, 200, 110, 60}},
    {"uyvy", UYVY, 2, {200, 100, 60, 110}},
    {"y411", Y411, 4, {200, 100, 110, 60, 120, 130}},
    {"y412", Y412, 4, {100, 110, 200, 120, 130, 60}},
};

// The fixed-point BT.601 conversion of one pixel, written out independently.
std::array<std::uint8_t, 3> bgr_of_yuv(int y, int u, int v)
{
    // For luma 100, U 200 and V 60 the sums give blue 14392 / 64 = 224, green 7948 / 64 = 124 and
    // red 484 / 64 = 7. With U and V exchanged, blue would fall to 0 and red rise to 197, so a
    // mix-up cannot go unnoticed.
    const auto clamp = [](int sum) { return static_cast<std::uint8_t>(std::clamp(sum >> 6, 0, 255)); };
    return {clamp(64 * y + 111 * (u - 128)), clamp(64 * y - 21 * (u - 128) - 45 * (v - 128)),
            clamp(64 * y + 87 * (v - 128))};
}

class PackedYuvToBgrTest : public ::testing::TestWithParam<packed_group_case> {};

TEST_P(PackedYuvToBgrTest, EachPixelTakesItsOwnLumaAndTheGroupsUAndV)
{
    const auto& c = GetParam();
    for (which set : {which::portable, which::sse41}) {
        // Uses the plain search, so with SSE4.1 active whichever set accepts the narrow line is
        // tested. The expected bytes are the same in both passes.
        const auto kernel = find_conversion(set == which::sse41, BGR3, c.fourcc, c.pixels, 1).kernel;
        if (set == which::portable) {
            ASSERT_NE(kernel, nullptr);
        }
        if (kernel == nullptr)
            continue;
        guarded_image src(c.fourcc, c.pixels, 1), dst(BGR3, c.pixels, 1);
        std::memcpy(src.line(0, 0), c.group.data(), c.group.size());
        run_guarded(kernel, dst, src);
        std::vector<std::uint8_t> expected;
        // Luma rises by 10 with each pixel while the chroma is shared, so two pixels taken in the
        // wrong order would also fail.
        for (int i = 0; i < c.pixels; ++i) {
            const auto bgr = bgr_of_yuv(100 + 10 * i, 200, 60);
            expected.insert(expected.end(), bgr.begin(), bgr.end());
        }
        EXPECT_EQ(line_bytes(dst, 0, 0, 3 * c.pixels), expected) << (set == which::sse41 ? "SSE4.1" : "portable");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PackedYuvToBgrTest, ::testing::ValuesIn(k_packed_group_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(YuvKernels, YugpToRgbInBothSets)
{
    for (which set : {which::portable, which::sse41}) {
        for (int w : {2, 8, 10}) {
            guarded_image src(YUGp, w, 1), rgb6(RGB6, w, 1), bgr3(BGR3, w, 1), bgr4(BGR4, w, 1);
            for (int x = 0; x < w; ++x) {
                // Luma and V sit at the middle and U at its maximum. Red then equals the luma,
                // 32768, and blue overflows and is held at 65535. Green loses about 0.344 of the
                // 32767 by which U exceeds the middle, which leaves 21496.
                const std::uint16_t yuv[3] = {32768, 65535, 32768};
                for (int p = 0; p < 3; ++p) {
                    src.line(p, 0)[2 * x] = static_cast<std::uint8_t>(yuv[p]);
                    src.line(p, 0)[2 * x + 1] = static_cast<std::uint8_t>(yuv[p] >> 8);
                }
            }
            // Starting at 0 shows that the kernel itself writes the opaque alpha.
            bgr4.fill(0);
            run_guarded(kernel_of(set, RGB6, YUGp, w, 1), rgb6, src);
            run_guarded(kernel_of(set, BGR3, YUGp, w, 1), bgr3, src);
            run_guarded(kernel_of(set, BGR4, YUGp, w, 1), bgr4, src);
            for (int x = 0; x < w; ++x) {
                EXPECT_EQ(conv_word(rgb6, 0, 0, 4 * x), 65535);
                EXPECT_EQ(conv_word(rgb6, 0, 0, 4 * x + 1), 21496);
                EXPECT_EQ(conv_word(rgb6, 0, 0, 4 * x + 2), 32768);
                EXPECT_EQ(conv_word(rgb6, 0, 0, 4 * x + 3), 65535);
                // The 8-bit form keeps the high byte of the 16-bit result: 21496 / 256 is 83.97,
                // cut to 83.
                EXPECT_EQ(line_bytes(bgr3, 0, 0, 3 * w)[3 * x + 1], 83);
                EXPECT_EQ(bgr4.line(0, 0)[4 * x + 3], 255); // alpha always opaque
            }
        }
    }
}

TEST(YuvKernels, YufpToRgb6RoundsInGroupsAndTruncatesAtTheEnd)
{
    const int w = 10; // groups of four up to pixel 8, then two one by one
    guarded_image src(YUfp, w, 1), dst(RGB6, w, 1);
    for (int x = 0; x < w; ++x) {
        // U and V are neutral at 0.5, so each colour equals the luma, and the test can read the
        // expected blue from the luma alone.
        const float yuv[3] = {0.5f + 0.01f * x, 0.5f, 0.5f};
        for (int p = 0; p < 3; ++p)
            std::memcpy(src.line(p, 0) + 4 * x, &yuv[p], 4);
    }
    run_guarded(kernel_of(which::sse41, RGB6, YUfp, w, 1), dst, src);
    for (int x = 0; x < w; ++x) {
        const float y = 0.5f + 0.01f * x;
        const float scaled = y * 65535.0f;
        // Pixel 9 shows the difference: 0.59 * 65535 is 38665.65, which the single-pixel step cuts
        // to 38665 where a group would round it to 38666. nearbyint follows the current rounding
        // mode, by default to nearest, as the vector conversion does.
        const int expected = x < 8 ? int(std::nearbyint(scaled)) : int(scaled);
        EXPECT_EQ(conv_word(dst, 0, 0, 4 * x), expected) << x;
        EXPECT_EQ(conv_word(dst, 0, 0, 4 * x + 3), 65535);
    }
}

TEST(YuvKernels, PackingChromaRoundsPerVariant)
{
    const int w = 34;
    guarded_image src(YU8p, w, 1);
    src.fill(0);
    for (int x = 0; x < w; ++x) {
        // The two U values of a pair average to 10.5, so the result tells how a kernel rounds: 10
        // is down, 11 is up. V is constant and must come through as it is.
        src.line(1, 0)[x] = static_cast<std::uint8_t>(x % 2 == 0 ? 10 : 11);
        src.line(2, 0)[x] = 200;
    }
    for (which set : {which::portable, which::sse41}) {
        guarded_image dst(YUY2, w, 1);
        run_guarded(kernel_of(set, YUY2, YU8p, w, 1), dst, src);
        for (int pair = 0; pair < w / 2; ++pair) {
            // With 34 pixels the blocks cover 16 * (33 / 16) = 32, so pairs 0 to 15 round up and
            // the last pair, done outside the blocks, rounds down like the portable kernel. The w
            // - 1 means that a line of exactly 32 would leave its last 16 pixels outside the
            // blocks.
            const bool in_block = set == which::sse41 && 2 * pair < 16 * ((w - 1) / 16);
            EXPECT_EQ(dst.line(0, 0)[4 * pair + 1], in_block ? 11 : 10) << pair;
            EXPECT_EQ(dst.line(0, 0)[4 * pair + 3], 200);
        }
    }
    // Four pixels share one U here: 1, 1, 1 and 2 average to 1.25, and the stored byte, the first
    // of the group, is 1.
    guarded_image src4(YU8p, 4, 1), y411(Y411, 4, 1);
    src4.fill(1);
    src4.line(1, 0)[3] = 2;
    run_guarded(kernel_of(which::portable, Y411, YU8p, 4, 1), y411, src4);
    EXPECT_EQ(y411.line(0, 0)[0], 1);
}

TEST(YuvKernels, Yu8pToYv12DownsamplesPerVariant)
{
    const int w = 32, h = 2;
    guarded_image src(YU8p, w, h);
    src.fill(2);
    // The four samples sum to 7, an average of 1.75. The portable kernel cuts it to 1 and the
    // SSE4.1 kernel arrives at 2.
    src.line(2, 0)[0] = 1; // V block: top 1, 2; bottom 2, 2
    for (which set : {which::portable, which::sse41}) {
        guarded_image dst(YV12, w, h);
        run_guarded(kernel_of(set, YV12, YU8p, w, h), dst, src);
        // The change made in plane 2 of the source shows up in plane 1 of the destination, because
        // YV12 stores V before U. Plane 2 of the destination is U and stays at 2.
        EXPECT_EQ(dst.line(1, 0)[0], set == which::portable ? 1 : 2);
        EXPECT_EQ(dst.line(1, 0)[1], 2);
        EXPECT_EQ(dst.line(2, 0)[0], 2);
        EXPECT_EQ(line_bytes(dst, 0, 1, w), line_bytes(src, 0, 1, w));
    }
}

TEST(YuvKernels, PackedFramesSurviveUnpackAndPackInBothSets)
{
    for (img::fourcc_t f : {YUY2, Y411, Y412}) {
        for (int w : {4, 16, 20, 36, 68}) {
            SCOPED_TRACE(std::string(img::fcc_to_name(f)) + " width " + std::to_string(w));
            guarded_image packed(f, w, 3);
            packed.fill_random(w);
            for (bool sse41 : {false, true}) {
                const auto unpack = find_conversion(sse41, YU8p, f, w, 3).kernel;
                const auto pack = find_conversion(sse41, f, YU8p, w, 3).kernel;
                ASSERT_NE(unpack, nullptr);
                ASSERT_NE(pack, nullptr);
                guarded_image planar(YU8p, w, 3), again(f, w, 3);
                // Unpacking gives all pixels of a group the same U and V, and averaging equal
                // values returns them under either way of rounding. That is why this order is
                // exact in both sets; packing first would lose chroma that differs within a group.
                run_guarded(unpack, planar, packed);
                run_guarded(pack, again, planar);
                EXPECT_EQ(again.pixels(), packed.pixels());
            }
        }
    }
}

TEST(YuvKernels, LumaExtractionAgreesBetweenSets)
{
    for (img::fourcc_t f : {YUY2, UYVY, Y411, Y412}) {
        for (int w : {16, 20, 36}) {
            guarded_image src(f, w, 2);
            src.fill_random(w);
            guarded_image a(Y800, w, 2), b(Y800, w, 2), planar(YU8p, w, 2);
            // Luma is stored as it is in these formats, so there is nothing to round and the two
            // sets must agree to the byte. Widths 20 and 36 leave pixels over after the last block
            // of 16.
            run_guarded(kernel_of(which::portable, Y800, f, w, 2), a, src);
            run_guarded(kernel_of(which::sse41, Y800, f, w, 2), b, src);
            EXPECT_EQ(a.pixels(), b.pixels());
        }
    }
}

// --- RGB, mono, HSV ---------------------------------------------------------------

TEST(RgbMonoKernels, MonoToColourAndRgb6ToBgrInBothSets)
{
    for (which set : {which::portable, which::sse41}) {
        for (int w : {1, 7, 16, 21}) {
            guarded_image y8(Y800, w, 1), y16(Y16, w, 1);
            y8.fill(255);
            for (int x = 0; x < w; ++x) {
                y16.line(0, 0)[2 * x] = 0x34;
                y16.line(0, 0)[2 * x + 1] = 0x12;
            }
            guarded_image rgb6(RGB6, w, 1), bgr3(BGR3, w, 1), bgr4(BGR4, w, 1);
            run_guarded(kernel_of(set, RGB6, Y800, w, 1), rgb6, y8);
            run_guarded(kernel_of(set, BGR3, Y16, w, 1), bgr3, y16);
            run_guarded(kernel_of(set, BGR4, Y16, w, 1), bgr4, y16);
            for (int x = 0; x < w; ++x) {
                // An 8-bit sample becomes the high byte of the word with a zero below it: 255
                // gives 65280, not 65535. The alpha word is full all the same.
                EXPECT_EQ(conv_word(rgb6, 0, 0, 4 * x), 65280);
                EXPECT_EQ(conv_word(rgb6, 0, 0, 4 * x + 3), 65535);
                // 16-bit grey is reduced by taking its high byte, so 1234 gives 12.
                EXPECT_EQ(bgr3.line(0, 0)[3 * x + 2], 0x12);
                EXPECT_EQ(bgr4.line(0, 0)[4 * x + 3], 255);
            }
        }
        for (int w : {4, 16, 19}) {
            guarded_image rgb6(RGB6, w, 1);
            rgb6.fill_random(w);
            // Sets the alpha word of the first pixel to 00FF, whose high byte is 0. The BGR4
            // result must still be opaque, so a kernel that carried the source alpha over would
            // fail.
            rgb6.line(0, 0)[6] = 0xFF; // alpha word 0x??FF
            rgb6.line(0, 0)[7] = 0x00;
            guarded_image bgr3(BGR3, w, 1), bgr4(BGR4, w, 1);
            // SSE4.1 does not serve RGB6 to BGR3 on short lines, and kernel_of then gives null.
            // The BGR4 conversion is accepted from 4 pixels and needs no such test.
            if (auto k = kernel_of(set, BGR3, RGB6, w, 1)) {
                run_guarded(k, bgr3, rgb6);
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c)
                        EXPECT_EQ(bgr3.line(0, 0)[3 * x + c], rgb6.line(0, 0)[8 * x + 2 * c + 1]);
            }
            run_guarded(kernel_of(set, BGR4, RGB6, w, 1), bgr4, rgb6);
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(bgr4.line(0, 0)[4 * x + c], rgb6.line(0, 0)[8 * x + 2 * c + 1]);
                EXPECT_EQ(bgr4.line(0, 0)[4 * x + 3], 255);
            }
        }
    }
}

TEST(RgbMonoKernels, LumaWorkedValuesPerVariant)
{
    struct row { int b, g, r; int portable, sse41; };
    // The expected values follow the weights 0.299, 0.587 and 0.114. Pure green is 149.7, which
    // the portable kernel rounds to 150 and SSE4.1 gives as 149. White and grey also come out one
    // lower in SSE4.1.
    const row rows[] = {{255, 255, 255, 255, 254}, {128, 128, 128, 128, 127}, {0, 0, 255, 76, 76},
                        {0, 255, 0, 150, 149}, {255, 0, 0, 29, 29}};
    for (const auto& r : rows) {
        for (img::fourcc_t f : {BGR3, BGR4, RGB6}) {
            const int bytes = f == BGR3 ? 3 : (f == BGR4 ? 4 : 8);
            guarded_image src(f, 8, 1);
            for (int x = 0; x < 8; ++x) {
                const int ch[3] = {r.b, r.g, r.r};
                for (int c = 0; c < 3; ++c) {
                    if (bytes == 8) {
                        // Full scale maps to full scale, 255 to 65535, and other values are
                        // multiplied by 256, so 128 becomes 32768.
                        const int v = ch[c] == 255 ? 65535 : ch[c] * 256;
                        src.line(0, 0)[8 * x + 2 * c] = static_cast<std::uint8_t>(v);
                        src.line(0, 0)[8 * x + 2 * c + 1] = static_cast<std::uint8_t>(v >> 8);
                    } else {
                        src.line(0, 0)[bytes * x + c] = static_cast<std::uint8_t>(ch[c]);
                    }
                }
            }
            for (which set : {which::portable, which::sse41}) {
                guarded_image dst(Y800, 8, 1);
                run_guarded(kernel_of(set, Y800, f, 8, 1), dst, src);
                // Pure red is the one row where 16-bit input changes the rounded result: 65535 /
                // 256 is a little under 256, not 255, so the sum is 76.54 + 0.5 and gives 77,
                // where 8-bit input gives 76.2 + 0.5 and so 76.
                int expected = set == which::portable ? r.portable : r.sse41;
                if (f == RGB6 && set == which::portable && r.r == 255 && r.g == 0)
                    expected = 77; // 0.299 * 65535 / 256 + 0.5
                EXPECT_EQ(dst.line(0, 0)[5], expected) << img::fcc_to_name(f) << " " << r.b << "," << r.g << "," << r.r;
            }
        }
    }
}

TEST(HsvKernels, WorkedValuesPerVariant)
{
    struct row { int h, s, v; std::array<int, 3> portable, sse41; };
    // Hue runs around the circle in a byte: 0 is red, 85 green, 170 blue, and 255 red again.
    // SSE4.1 comes within 3 of the portable values in these rows. Saturation 0 gives white at full
    // value, and value 0 gives black whatever the hue.
    const row rows[] = {
        {0, 255, 255, {0, 0, 255}, {0, 3, 255}},      {85, 255, 255, {0, 255, 0}, {1, 255, 0}},
        {170, 255, 255, {255, 0, 0}, {255, 1, 0}},    {255, 255, 255, {0, 0, 255}, {3, 0, 255}},
        {0, 0, 255, {255, 255, 255}, {254, 255, 255}}, {100, 128, 200, {135, 200, 99}, {135, 200, 99}},
        {37, 200, 0, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& r : rows) {
        // The portable values are checked on the pixel function itself, the SSE4.1 ones through
        // its kernel on an image of a single pixel.
        const auto c = img_filter::hsv_to_bgr(std::uint8_t(r.h), std::uint8_t(r.s), std::uint8_t(r.v));
        EXPECT_EQ((std::array{int(c.b), int(c.g), int(c.r)}), r.portable) << r.h << " " << r.s << " " << r.v;
        guarded_image src(HSV3, 1, 1), dst(BGR4, 1, 1);
        src.line(0, 0)[0] = std::uint8_t(r.h);
        src.line(0, 0)[1] = std::uint8_t(r.s);
        src.line(0, 0)[2] = std::uint8_t(r.v);
        run_guarded(kernel_of(which::sse41, BGR4, HSV3, 1, 1), dst, src);
        EXPECT_EQ((std::array{int(dst.line(0, 0)[0]), int(dst.line(0, 0)[1]), int(dst.line(0, 0)[2])}), r.sse41)
            << r.h << " " << r.s << " " << r.v;
        EXPECT_EQ(dst.line(0, 0)[3], 255);
    }
}

TEST(HsvKernels, ShortLinesEqualTheSamePixelsInsideAFullGroup)
{
    guarded_image full_src(HSV4, 16, 1), full_dst(BGR4, 16, 1);
    full_src.fill_random(5);
    for (which set : {which::portable, which::sse41}) {
        run_guarded(kernel_of(set, BGR4, HSV4, 16, 1), full_dst, full_src);
        // The short line repeats pixels 8 to 8 + w - 1 of the long one, so w may go up to 7 and
        // stay inside its 16 pixels.
        for (int w = 1; w <= 7; ++w) {
            for (img::fourcc_t f : {HSV4, HSV3}) {
                guarded_image src(f, w, 1), dst(BGR4, w, 1);
                const int bytes = f == HSV4 ? 4 : 3;
                // Copies hue, saturation and value but not the fourth byte of HSV4, so the result
                // must not depend on that byte.
                for (int x = 0; x < w; ++x)
                    std::memcpy(src.line(0, 0) + bytes * x, full_src.line(0, 0) + 4 * (8 + x), 3);
                run_guarded(kernel_of(set, BGR4, f, w, 1), dst, src); // guards: nothing after the last pixel
                // Byte 32 is where pixel 8 of the long result starts, at 4 bytes to a pixel.
                EXPECT_EQ(line_bytes(dst, 0, 0, 4 * w), std::vector<std::uint8_t>(full_dst.line(0, 0) + 32, full_dst.line(0, 0) + 32 + 4 * w))
                    << "width " << w;
            }
        }
    }
}

} // namespace

namespace {

// Rounds up to the next multiple and leaves an exact multiple as it is: 37 with 4 gives 40. The
// multiple must be above zero.
int round_up(int v, int multiple)
{
    return (v + multiple - 1) / multiple * multiple;
}

// Copies line by line because the two images may differ in pitch and start. Both must have the
// same format and size; padding is left alone.
void copy_pixels(guarded_image& dst, const guarded_image& src)
{
    for (int p = 0; p < src.plane_count(); ++p)
        for (int y = 0; y < src.lines(p); ++y)
            std::memcpy(dst.line(p, y), src.line(p, y), std::size_t(src.line_bytes(p)));
}

TEST(ConversionSweep, EveryListEntryStaysInsideItsImagesWhateverTheAlignment)
{
    int checked = 0;
    for (const auto& set : {img_filter::c_function_set(), img_filter::sse41_function_set()}) {
        // Covers the conversion lists of both sets. The unpack lookups are no lists of entries and
        // are not walked here.
        for (std::uint64_t i = 0; i < set.conversion_kernel_count; ++i) {
            const auto list = set.conversion_kernels[i]();
            for (std::uint64_t e = 0; e < list.count; ++e) {
                const auto& d = list.entries[e];
                if (!d.kernel)
                    continue;
                for (int base_width : {d.min_width, 37, 133}) {
                    // The max comes first so that 37 or 133 cannot fall below the minimum of an
                    // entry, and rounding up afterwards cannot undo that. For a width multiple of
                    // 2 the three bases give the minimum, 38 and 134.
                    const int w = round_up(std::max(base_width, d.min_width), d.width_multiple);
                    const int h = round_up(std::max(5, d.min_height), d.height_multiple);
                    SCOPED_TRACE(std::string(img::fcc_to_name(d.dst_fourcc)) + " <- " + std::string(img::fcc_to_name(d.src_fourcc))
                                 + " " + std::to_string(w) + "x" + std::to_string(h));
                    guarded_image src(d.src_fourcc, w, h), dst(d.dst_fourcc, w, h);
                    src.fill_random(std::uint32_t(w * 31 + e));
                    // Both destinations start from the same byte, so bytes that a kernel leaves
                    // alone, such as the end of a packed line with a part group, still compare
                    // equal.
                    dst.fill(0x5A);
                    run_guarded(d.kernel, dst, src);

                    // The second run has the same pixels but odd pitches and start offsets.
                    // Kernels that need aligned memory, or that let the alignment change a result,
                    // would fail here.
                    guarded_image src_odd(d.src_fourcc, w, h, 9, 3), dst_odd(d.dst_fourcc, w, h, 7, 5);
                    copy_pixels(src_odd, src);
                    dst_odd.fill(0x5A);
                    run_guarded(d.kernel, dst_odd, src_odd);
                    EXPECT_EQ(dst_odd.pixels(), dst.pixels());
                    ++checked;
                }
            }
        }
    }
    // Each entry is counted once per base width, three times in all, so this asks for more than
    // 100 entries and notices lists that come back nearly empty.
    EXPECT_GT(checked, 300);
}

} // namespace

/*
 * Checks the polarization kernels that turn raw images of 2 x 2 sample cells into angle, degree
 * and intensity, or into reordered samples, and the kernels that visualize or interleave those
 * values. Most tests ask a lookup for a kernel by image type, fill guarded images, run the kernel
 * through a helper that also checks the guards, then compare pixels with worked values. Portable
 * and SSE4.1 versions go through the same cases: 8-bit split results must match exactly, while
 * 16-bit angles and degrees and the unpolarized view have stated tolerances. The last test runs
 * one kernel on stripes in several threads and compares the joined result with a whole-image run.
 */
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/kernels/filter_function_set.h"
#include "image_pipeline/kernels/polarization.h"

namespace {

using namespace img::fcc;
using img_filter::conversion_kernel;
using img_filter::transform::transform_params;
using kernel_test::guarded_image;

// Reads a 16-bit sample stored low byte first. x counts samples, not bytes, and the shift binds
// tighter than the OR, so bytes 0xE8, 0x03 give 1000.
std::uint32_t word(const std::uint8_t* line, int x)
{
    return std::uint32_t(line[2 * x] | line[2 * x + 1] << 8);
}

// Inverse of word(): the casts keep the low 16 bits of v and drop the rest.
void set_word(std::uint8_t* line, int x, std::uint32_t v)
{
    line[2 * x] = std::uint8_t(v);
    line[2 * x + 1] = std::uint8_t(v >> 8);
}

// A raw image whose every cell holds the same four samples.
void fill_cells(guarded_image& img, int i90, int i45, int i135, int i0)
{
    // These two formats take two bytes per sample. Any other format is written as single bytes, so
    // values above 255 would be cut to their low byte.
    const bool wide = img.desc().fourcc == P116 || img.desc().fourcc == P216;
    for (int y = 0; y < img.desc().height; ++y)
        for (int x = 0; x < img.desc().width; ++x) {
            // Even rows alternate i90, i45 and odd rows i135, i0, so a cell reads i90 i45 over
            // i135 i0. The expected values in the tests below depend on this layout.
            const int v = y % 2 ? (x % 2 ? i0 : i135) : (x % 2 ? i45 : i90);
            if (wide)
                set_word(img.line(0, y), x, std::uint32_t(v));
            else
                img.line(0, y)[x] = std::uint8_t(v);
        }
}

// The kernels check the destination's buffer size against its pitch; a
// guarded image's pitch includes its guards, so the size given to the kernel
// covers whole pitches.
img::img_descriptor sized(const guarded_image& img)
{
    img::img_descriptor d = img.desc();
    // Covers plane 0 alone, which is why planar destinations use planar_buffer instead.
    d.buffer_size = d.planes[0].pitch * d.height;
    return d;
}

// Runs a kernel and then checks the guards of both images, so a write outside either one is
// reported even when the pixels are right. Further arguments, such as transform_params, are passed
// on after the source.
template <typename Kernel, typename... Args>
void run_sized(Kernel kernel, const guarded_image& dst, const guarded_image& src, const Args&... args)
{
    // A failed ASSERT returns from this helper, not from the calling test, which goes on to
    // compare a destination that no kernel has written.
    ASSERT_NE(kernel, nullptr);
    kernel(sized(dst), src.desc(), args...);
    EXPECT_TRUE(dst.guards_intact()) << "destination";
    EXPECT_TRUE(src.guards_intact()) << "source";
}

struct split_variant {
    const char* name;
    img_filter::unpack_lookup lookup;
};

// The order matters: the random-frame test takes entry 0 as the portable reference and entry 1 as
// the SSE4.1 side.
const split_variant k_split_variants[] = {{"portable", img_filter::c_polarization_split_lookup},
                                          {"sse41", img_filter::sse41_polarization_split_lookup}};

// Compares the scalar formulas with hand-worked cells, then the lookup tables with those formulas.
TEST(PolarizationCodes, WorkedCellsInBothPrecisions)
{
    // A zero in a8 or a16 means the angle is not checked for that row, as in the last one.
    // Intensity is half of i0 + i90, not the mean of four samples: 100, 40, 40, 0 gives 50, where
    // the mean would be 45.
    struct row { int i90, i45, i135, i0; std::uint32_t a8, d8, i; std::uint32_t a16; };
    const row rows[] = {
        {77, 77, 77, 77, 128, 0, 77, 32768},
        {0, 0, 0, 0, 128, 0, 0, 32768},
        {0, 100, 100, 200, 128, 179, 100, 32768},
        {100, 40, 40, 0, 255, 181, 50, 65535},
        {1, 255, 0, 1, 0, 255, 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.i90 << " " << r.i45 << " " << r.i135 << " " << r.i0);
        const auto c8 = img_filter::pol_codes8(r.i90, r.i45, r.i135, r.i0);
        EXPECT_EQ(c8.degree, r.d8);
        EXPECT_EQ(c8.intensity, r.i);
        if (r.a8) {
            EXPECT_EQ(c8.angle, r.a8);
        }
        const auto c16 = img_filter::pol_codes16(r.i90, r.i45, r.i135, r.i0);
        if (r.a16) {
            EXPECT_EQ(c16.angle, r.a16);
        }
    }
    // The tables agree with the formulas over every (x, y) and (s, m).
    const auto& t = img_filter::pol_tables::ensure();
    // Repeated calls must return the same object, not a fresh copy of the tables.
    EXPECT_EQ(&t, &img_filter::pol_tables::ensure());
    for (int x = -255; x <= 255; ++x)
        for (int y = -255; y <= 255; ++y) {
            // i0 - i90 = x, i45 - i135 = y with samples in range.
            const int i0 = x > 0 ? x : 0, i90 = x > 0 ? 0 : -x, i45 = y > 0 ? y : 0, i135 = y > 0 ? 0 : -y;
            // One sample of each pair is zero, which keeps the samples within 0 to 255 for either
            // sign. For example, x = -3 gives i0 = 0 and i90 = 3.
            const auto c = img_filter::pol_codes8(i90, i45, i135, i0);
            // The offset of 256 turns the signed differences into valid indices: -255 becomes 1
            // and 255 becomes 511.
            ASSERT_EQ(t.angle_magnitude[x + 256][y + 256][0], c.angle) << x << "," << y;
            const int s = i0 + i90;
            // The degree takes two steps: element 1 of the first table's entry is the column in
            // degree_ratio, and the sum s is the row.
            ASSERT_EQ(t.degree_ratio[s][t.angle_magnitude[x + 256][y + 256][1]], c.degree) << x << "," << y;
        }
}

// Checks which format pairs and sizes each lookup accepts. The destination must be half the source
// in both directions, rounded down: 7 x 5 goes to 3 x 2, while 7 x 4 to 4 x 2 is refused, as is a
// width of 1, which leaves no cell. The SSE4.1 lookup also refuses the narrow 6 and 7 sample
// sources that the portable one accepts.
TEST(PolarizationSplitLookup, RoutesSizesAndSse41MinimumWidth)
{
    struct row { img::fourcc_t src, dst; int sw, sh, dw, dh; bool c, sse41; };
    const row rows[] = {
        {P180, ADI1, 16, 4, 8, 2, true, true},   {P180, ADp1, 16, 4, 8, 2, true, true},
        {P180, PPM1, 6, 4, 3, 2, true, false},   {P280, ADp1, 32, 6, 16, 3, true, true},
        {P280, PPB1, 16, 4, 8, 2, true, true},   {P116, ADI2, 16, 4, 8, 2, true, true},
        {P116, ADp2, 16, 4, 8, 2, true, true},   {P116, PPM2, 16, 4, 8, 2, true, true},
        {P216, ADp2, 16, 4, 8, 2, true, true},   {P216, PPB2, 16, 4, 8, 2, true, true},
        {P280, ADI1, 16, 4, 8, 2, false, false}, {P216, ADI2, 16, 4, 8, 2, false, false},
        {P180, PPM1, 7, 4, 4, 2, false, false},  {P180, PPM1, 7, 5, 3, 2, true, false},
        {P180, PPM1, 1, 4, 0, 2, false, false},  {P180, ADI1, 16, 4, 8, 3, false, false},
    };
    for (const auto& r : rows) {
        const img::img_type d{r.dst, r.dw, r.dh, 0}, s{r.src, r.sw, r.sh, 0};
        EXPECT_EQ(img_filter::c_polarization_split_lookup(d, s) != nullptr, r.c) << r.sw << "x" << r.sh;
        EXPECT_EQ(img_filter::sse41_polarization_split_lookup(d, s) != nullptr, r.sse41) << r.sw << "x" << r.sh;
    }
    // Both sets hold the split as their third unpack lookup.
    for (const auto& set : {img_filter::c_function_set(), img_filter::sse41_function_set()})
        EXPECT_NE(set.unpack_lookups[2]({PPM1, 8, 2, 0}, {P180, 16, 4, 0}), nullptr);
}

TEST(PolarizationSplit, PackedAndAdiHoldTheCellValues)
{
    for (const auto& v : k_split_variants) {
        SCOPED_TRACE(v.name);
        // Eighteen samples make nine cells per row, one more than a 16-sample row holds, so the
        // SSE4.1 kernels also have to deal with a remainder.
        const int w = 18, h = 4;
        guarded_image raw8(P180, w, h, 3, 1), raw16(P116, w, h, 0, 3);
        fill_cells(raw8, 0, 100, 100, 200);
        // Four different values pin the output order. In the 8-bit image i45 and i135 are both
        // 100, so swapping them would go unnoticed there.
        fill_cells(raw16, 1000, 2000, 3000, 4000);
        guarded_image packed8(PPM1, w / 2, h / 2), adi8(ADI1, w / 2, h / 2, 5), packed16(PPM2, w / 2, h / 2);
        run_sized(v.lookup(packed8.desc().type(), raw8.desc().type()), packed8, raw8);
        run_sized(v.lookup(adi8.desc().type(), raw8.desc().type()), adi8, raw8);
        run_sized(v.lookup(packed16.desc().type(), raw16.desc().type()), packed16, raw16);
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c) {
                const std::uint8_t* p = packed8.line(0, r) + 4 * c;
                // Packed pixels hold i0, i45, i90, i135, which is not the order of the samples in
                // the raw cell.
                EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{200, 100, 0, 100}));
                const std::uint8_t* a = adi8.line(0, r) + 4 * c;
                // ADI pixels hold angle, degree, intensity and a zero. The numbers are those of
                // the 0, 100, 100, 200 row in the worked cells.
                EXPECT_EQ(std::vector<int>(a, a + 4), (std::vector<int>{128, 179, 100, 0}));
                const std::uint8_t* q = packed16.line(0, r) + 8 * c;
                EXPECT_EQ((std::vector<std::uint32_t>{word(q, 0), word(q, 1), word(q, 2), word(q, 3)}),
                          (std::vector<std::uint32_t>{4000, 2000, 1000, 3000}));
            }
    }
}

// A planar ADI destination: four planes in one buffer, with a sentinel tail.
struct planar_buffer {
    // desc.planes[0] points into this vector, so it must not be resized, and a copy of the struct
    // would still point at the original's bytes.
    std::vector<std::uint8_t> bytes;
    img::img_descriptor desc;
    planar_buffer(img::fourcc_t fourcc, int w, int h, int pitch, int size)
        : bytes(std::size_t(size) + 64, 0xEE)
    {
        desc.fourcc = fourcc;
        desc.width = w;
        desc.height = h;
        desc.buffer_size = size;
        desc.planes[0] = {bytes.data(), pitch, 0};
    }
    // The 64 bytes past buffer_size must still hold 0xEE; a changed one means the kernel wrote
    // beyond the size it was given.
    bool tail_intact() const
    {
        for (std::size_t i = std::size_t(desc.buffer_size); i < bytes.size(); ++i)
            if (bytes[i] != 0xEE)
                return false;
        return true;
    }
};

TEST(PolarizationSplit, PlanarPlanesFollowEachOtherAndShortBuffersStayUnchanged)
{
    guarded_image raw(P180, 8, 4);
    fill_cells(raw, 0, 100, 100, 200);
    // Pitch 4: planes at 0, 8, 16, 24; the buffer needs 4 + 4 x 7 bytes.
    planar_buffer ok(ADp1, 4, 2, 4, 32), short_buffer(ADp1, 4, 2, 4, 31);
    img_filter::pol_split_adp8(ok.desc, raw.desc());
    // At 31 bytes the buffer is one short of the 32 needed, and the kernel must write nothing at
    // all rather than stop partway.
    img_filter::pol_split_adp8(short_buffer.desc, raw.desc());
    const std::uint8_t expect[4] = {128, 179, 100, 0};
    // Each plane is 2 rows of 4 bytes, so plane k starts at byte 8 * k. The planes follow the
    // order of the packed ADI pixel: angle, degree, intensity, zero.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(ok.bytes[std::size_t(8 * k + i)], expect[k]) << k << "," << i;
    EXPECT_TRUE(ok.tail_intact());
    EXPECT_EQ(short_buffer.bytes, std::vector<std::uint8_t>(31 + 64, 0xEE));

    // An odd source width is written nowhere.
    guarded_image odd(P180, 7, 4), dst(PPM1, 3, 2);
    odd.fill(9);
    dst.fill(0x5A);
    // Calls the kernel directly, so its own check has to catch the odd width. The 3 x 2
    // destination is what 7 x 4 halves to, so its size gives no reason to refuse.
    img_filter::pol_split_packed8(sized(dst), odd.desc());
    EXPECT_EQ(dst.pixels(), std::vector<std::uint8_t>(dst.pixels().size(), 0x5A));
}

TEST(PolarizationSplit, Sse41MatchesPortableOnRandomFrames)
{
    // Steps through the even widths so that every even remainder modulo 16 occurs, from 0 at width
    // 16 to 14 at width 30.
    for (int w = 16; w <= 44; w += 2) {
        SCOPED_TRACE(w);
        const int h = 6, rows = h / 2;
        for (img::fourcc_t src_fcc : {P180, P116}) {
            guarded_image raw(src_fcc, w, h, 2, 1);
            raw.fill_random(std::uint32_t(w));
            const bool wide = src_fcc == P116;
            for (img::fourcc_t dst_fcc : wide ? std::vector<img::fourcc_t>{PPM2, ADI2} : std::vector<img::fourcc_t>{PPM1, ADI1}) {
                // The two destinations are laid out differently on purpose; pixels() leaves out
                // the padding, so they can still be compared directly.
                guarded_image a(dst_fcc, w / 2, rows), b(dst_fcc, w / 2, rows, 4, 2);
                run_sized(k_split_variants[0].lookup(a.desc().type(), raw.desc().type()), a, raw);
                run_sized(k_split_variants[1].lookup(b.desc().type(), raw.desc().type()), b, raw);
                if (dst_fcc != ADI2) {
                    EXPECT_EQ(a.pixels(), b.pixels());
                    continue;
                }
                // 16-bit ADI in single precision: angle and degree agree within
                // a code or two (the angle modulo 65536), intensity exactly.
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < w / 2; ++c) {
                        const std::uint8_t *pa = a.line(0, r) + 8 * c, *pb = b.line(0, r) + 8 * c;
                        // The casts to int come before the subtraction, because a difference of
                        // unsigned words would wrap when the second is larger.
                        const int da = std::abs(int(word(pa, 0)) - int(word(pb, 0)));
                        // Angles are circular, so the shorter way round counts: 65535 against 0
                        // differs by 65535 directly but by 1 across the wrap.
                        EXPECT_LE(std::min(da, 65536 - da), 2) << c;
                        EXPECT_LE(std::abs(int(word(pa, 1)) - int(word(pb, 1))), 2) << c;
                        EXPECT_EQ(word(pa, 2), word(pb, 2));
                        EXPECT_EQ(word(pb, 3), 0u);
                    }
            }
            // Planar 8-bit: identical.
            if (!wide) {
                // The last row plus the 4 * rows - 1 full pitches before it. At width 16 that is 8
                // + 8 * 11 = 96 bytes, exactly four planes of 8 x 3.
                const int size = (w / 2) + (w / 2) * (4 * rows - 1);
                planar_buffer a(ADp1, w / 2, rows, w / 2, size), b(ADp1, w / 2, rows, w / 2, size);
                img_filter::c_polarization_split_lookup(a.desc.type(), raw.desc().type())(a.desc, raw.desc());
                img_filter::sse41_polarization_split_lookup(b.desc.type(), raw.desc().type())(b.desc, raw.desc());
                // The vectors include their sentinel tails, so equality together with b's intact
                // tail shows that a's tail is intact too.
                EXPECT_EQ(a.bytes, b.bytes);
                EXPECT_TRUE(b.tail_intact());
            }
        }
    }
    // Called directly on a source narrower than one group, the SSE4.1 twin
    // gives the portable bytes and stays inside the images.
    for (int w : {2, 6, 14}) {
        guarded_image raw(P180, w, 4);
        raw.fill_random(std::uint32_t(w));
        guarded_image a(ADI1, w / 2, 2), b(ADI1, w / 2, 2);
        run_sized(img_filter::pol_split_adi8, a, raw);
        run_sized(img_filter::sse41_pol_split_adi8, b, raw);
        EXPECT_EQ(a.pixels(), b.pixels()) << w;
    }
    // theta = pi: portable 65535, SSE4.1 0.
    guarded_image raw(P116, 16, 2);
    // Here i0 - i90 is -100 and i45 - i135 is 0, which puts the angle exactly at pi. The two codes
    // lie one step apart modulo 65536, within the tolerance used above, so this pins each
    // version's own choice.
    fill_cells(raw, 100, 40, 40, 0);
    guarded_image a(ADI2, 8, 1), b(ADI2, 8, 1);
    run_sized(img_filter::pol_split_adi16, a, raw);
    run_sized(img_filter::sse41_pol_split_adi16, b, raw);
    EXPECT_EQ(word(a.line(0, 0), 0), 65535u);
    EXPECT_EQ(word(b.line(0, 0), 0), 0u);
}

struct vis_variant {
    const char* name;
    img_filter::transform_lookup lookup;
};

// The portable entry must stay first, since the intensity and degree test picks the variants by
// index.
const vis_variant k_vis_variants[] = {{"portable", img_filter::c_pol_visualization_lookup},
                                      {"sse41", img_filter::sse41_pol_visualization_lookup}};

// A lookup sees just the two image types, so the mode in the parameters is judged when the kernel
// runs. An unknown mode therefore still gets a kernel, and that kernel must leave the destination
// alone.
TEST(PolarizationVisualization, LookupAndModes)
{
    for (const auto& v : k_vis_variants) {
        for (img::fourcc_t f : {P180, ADI1, P280, ADC1})
            EXPECT_NE(v.lookup({Y800, 1, 1, 0}, {f, 1, 1, 0}), nullptr) << v.name;
        for (img::fourcc_t f : {P116, ADI2, Y800})
            EXPECT_EQ(v.lookup({Y800, 8, 8, 0}, {f, 8, 8, 0}), nullptr) << v.name;
    }
    transform_params p;
    for (const auto& v : k_vis_variants) {
        SCOPED_TRACE(v.name);
        for (int w : {2, 16, 34, 70}) {
            guarded_image raw(P180, w, 4, 1, 2);
            fill_cells(raw, 0, 100, 100, 200);
            guarded_image hue(HSV4, w / 2, 2), mins(Y800, w / 2, 2);
            // A known fill makes untouched pixels recognizable after the call with the unknown
            // mode.
            hue.fill(1);
            p.polarization_mode = 7; // unknown: nothing written
            run_sized(v.lookup(hue.desc().type(), raw.desc().type()), hue, raw, p);
            EXPECT_EQ(hue.pixels(), std::vector<std::uint8_t>(hue.pixels().size(), 1));
            p.polarization_mode = 2;
            run_sized(v.lookup(hue.desc().type(), raw.desc().type()), hue, raw, p);
            for (int c = 0; c < w / 2; ++c) {
                const std::uint8_t* px = hue.line(0, 1) + 4 * c;
                // Mode 2 puts the angle and degree codes of the cell into the first two bytes,
                // then 255 and 0.
                EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{128, 179, 255, 0}));
            }
            p.polarization_mode = 3;
            run_sized(v.lookup(mins.desc().type(), raw.desc().type()), mins, raw, p);
            // Half the width times two rows of one byte each gives w bytes in total.
            EXPECT_EQ(mins.pixels(), std::vector<std::uint8_t>(std::size_t(w), 0));
        }
    }
}

TEST(PolarizationVisualization, UnpolarizedViewLeavesRawSourcesAlone)
{
    // A raw source padded to four bytes per pixel passes the pitch check; the
    // view must still not read it as intensity and degree.
    transform_params p;
    p.polarization_mode = 4;
    for (const auto& v : k_vis_variants) {
        for (img::fourcc_t f : {P180, P280}) {
            for (int w : {2, 64, 66}) {
                SCOPED_TRACE(::testing::Message() << v.name << " width " << w);
                // Samples take one byte, so 3 * w extra bytes bring a row to at least 4 * w, as
                // long as an ADI1 row of this width. The pitch cannot tell the two apart; the
                // format has to.
                guarded_image raw(f, w, 4, 3 * w);
                raw.fill_random(5);
                guarded_image out(Y800, w, 4);
                out.fill(9);
                run_sized(v.lookup(out.desc().type(), raw.desc().type()), out, raw, p);
                EXPECT_EQ(out.pixels(), std::vector<std::uint8_t>(out.pixels().size(), 9));
            }
        }
    }
}

// Runs mode 4 on every 8-bit intensity and degree pair, with intensity as the row and degree as
// the column, so a failure message names the pair directly.
TEST(PolarizationVisualization, UnpolarizedOverAllIntensityDegreePairs)
{
    // Pixel (D, I) for every pair: 256 x 256 "ADI1" pixels.
    guarded_image adi(ADI1, 256, 256, 0, 1);
    for (int i = 0; i < 256; ++i)
        for (int d = 0; d < 256; ++d) {
            std::uint8_t* px = adi.line(0, i) + 4 * d;
            // The angle must not affect this view, so it holds an arbitrary constant that the
            // expected formula does not use.
            px[0] = 7;
            px[1] = std::uint8_t(d);
            px[2] = std::uint8_t(i);
            px[3] = 0;
        }
    transform_params p;
    p.polarization_mode = 4;
    guarded_image a(Y800, 256, 256), b(Y800, 256, 256, 3);
    run_sized(k_vis_variants[0].lookup(a.desc().type(), adi.desc().type()), a, adi, p);
    run_sized(k_vis_variants[1].lookup(b.desc().type(), adi.desc().type()), b, adi, p);
    int higher = 0;
    for (int i = 0; i < 256; ++i)
        for (int d = 0; d < 256; ++d) {
            const int pa = a.line(0, i)[d], pb = b.line(0, i)[d];
            // The product is divided with truncation before the subtraction: intensity 100 and
            // degree 179 give 17900 / 255 = 70, so the result is 30.
            ASSERT_EQ(pa, i - i * d / 255) << i << "," << d;
            ASSERT_TRUE(pb == pa || pb == pa + 1) << i << "," << d;
            higher += pb - pa;
        }
    // SSE4.1 may be one higher than the portable result, and the exact number of such pairs is
    // fixed too, so a change in its rounding shows up even if each pixel stays within one.
    // Intensity 1 with degree 255 is one of these pairs.
    EXPECT_EQ(higher, 1485);
    EXPECT_EQ(a.line(0, 1)[255], 0);
    EXPECT_EQ(b.line(0, 1)[255], 1);
}

// Checks that three images merge into one pixel of angle, three degree values, three intensity
// values and a zero. The lookup takes the destination type alone, and ADI1 is refused.
TEST(PolarizationAccumulation, InterleavesAngleDegreeAndIntensity)
{
    struct variant { const char* name; img_filter::pol_accu_lookup lookup; };
    for (const variant& v : {variant{"portable", img_filter::c_pol_accu_adi_rgb_lookup},
                             variant{"sse41", img_filter::sse41_pol_accu_adi_rgb_lookup}}) {
        EXPECT_EQ(v.lookup({ADI1, 4, 4, 0}), nullptr);
        for (int w : {1, 3, 4, 9}) {
            SCOPED_TRACE(testing::Message() << v.name << " " << w);
            guarded_image angle(Y800, w, 2, 1), degree(BGR4, w, 2, 0, 1), intensity(BGR4, w, 2, 2), dst(ADC1, w, 2);
            angle.fill(99);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < w; ++x) {
                    // The fourth bytes, 1 and 2, are markers that must not reach the output, whose
                    // last byte has to be 0.
                    const std::uint8_t d[4] = {10, 20, 30, 1}, i[4] = {40, 50, 60, 2};
                    std::memcpy(degree.line(0, y) + 4 * x, d, 4);
                    std::memcpy(intensity.line(0, y) + 4 * x, i, 4);
                }
            const auto k = v.lookup(dst.desc().type());
            ASSERT_NE(k, nullptr);
            k(sized(dst), angle.desc(), degree.desc(), intensity.desc());
            EXPECT_TRUE(dst.guards_intact());
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* px = dst.line(0, 1) + 8 * x;
                // The colour order is reversed within each group: 10, 20, 30 comes out as 30, 20,
                // 10.
                EXPECT_EQ(std::vector<int>(px, px + 8), (std::vector<int>{99, 30, 20, 10, 60, 50, 40, 0}));
            }

            guarded_image angle16(Y16, w, 2), degree16(RGB6, w, 2), intensity16(RGB6, w, 2, 2), dst16(ADC2, w, 2);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < w; ++x) {
                    set_word(angle16.line(0, y), x, 999);
                    for (int q = 0; q < 4; ++q) {
                        // Each pixel has four words, so its samples start at index 4 * x. The
                        // fourth word, 1003 or 2003, must be dropped as in the 8-bit case.
                        set_word(degree16.line(0, y), 4 * x + q, std::uint32_t(1000 + q));
                        set_word(intensity16.line(0, y), 4 * x + q, std::uint32_t(2000 + q));
                    }
                }
            v.lookup(dst16.desc().type())(sized(dst16), angle16.desc(), degree16.desc(), intensity16.desc());
            EXPECT_TRUE(dst16.guards_intact());
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* px = dst16.line(0, 0) + 16 * x;
                std::vector<std::uint32_t> got;
                for (int q = 0; q < 8; ++q)
                    got.push_back(word(px, q));
                EXPECT_EQ(got, (std::vector<std::uint32_t>{999, 1002, 1001, 1000, 2002, 2001, 2000, 0}));
            }
        }
    }
}

// Splits one frame in four concurrent SSE4.1 calls and expects the same bytes as a single portable
// call on the whole frame.
TEST(PolarizationSplit, StripesOnSeveralThreadsShareTheTables)
{
    guarded_image raw(P180, 32, 16);
    raw.fill_random(3);
    guarded_image whole(ADI1, 16, 8), striped(ADI1, 16, 8);
    img_filter::pol_split_adi8(sized(whole), raw.desc());
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            img::img_descriptor s = raw.desc(), d = striped.desc();
            s.height = 4;
            // Four source rows feed two destination rows. A stripe has to start on an even source
            // row, otherwise the i90 i45 and i135 i0 rows would change places.
            s.planes[0].data += std::ptrdiff_t(4 * t) * s.planes[0].pitch;
            d.height = 2;
            d.planes[0].data += std::ptrdiff_t(2 * t) * d.planes[0].pitch;
            // The size is cut down to the stripe; the whole image's size would reach past the end
            // of the buffer for the later stripes.
            d.buffer_size = d.planes[0].pitch * 2;
            img_filter::sse41_pol_split_adi8(d, s);
        });
    // Destroying a jthread joins it, so the stripes are complete before the comparison reads them.
    threads.clear();
    EXPECT_EQ(whole.pixels(), striped.pixels());
}

} // namespace

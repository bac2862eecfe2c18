/*
 * Tests the green equalization kernels, portable and SSE4.1, which it reaches through their lookup
 * functions. The tests ask a variant's find for a kernel by destination and source type and run it
 * between guarded images, so that a write outside the lines is noticed. get and set hide the
 * sample width, which lets one test body serve 8-bit and 16-bit Bayer formats. Some results are
 * recomputed sample by sample from the filter's formula; the last test then compares the two
 * variants byte for byte at widths 4 to 40.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/kernels/green_equalization.h"

namespace {

using namespace img::fcc;
using kernel_test::guarded_image;
using kernel_test::run_guarded;

// find answers null for a pair of types that it does not serve.
struct green_variant {
    const char* name;
    img_filter::green_equalization_kernel (*find)(const img::img_type&, const img::img_type&);
};

const green_variant k_green_variants[] = {{"portable", img_filter::c_find_green_equalization_kernel},
                              {"sse41", img_filter::sse41_find_green_equalization_kernel}};

// Only the four listed formats count as two bytes; any other format is treated as one byte, so get
// and set suit plain 8-bit and 16-bit samples only.
int sample_bytes(img::fourcc_t f)
{
    return f == BG16 || f == RG16 || f == BA16 || f == GB16 ? 2 : 1;
}

// Joins the bytes by hand, low byte first (0x34, 0x12 gives 0x1234), so a 16-bit sample may lie at
// an odd address, as it does with an odd start offset.
std::uint32_t get(const guarded_image& img, int x, int y)
{
    const std::uint8_t* p = img.line(0, y) + x * sample_bytes(img.desc().fourcc);
    return sample_bytes(img.desc().fourcc) == 2 ? std::uint32_t(p[0] | p[1] << 8) : p[0];
}

// Keeps only the low 8 or 16 bits of v, according to the format.
void set(guarded_image& img, int x, int y, std::uint32_t v)
{
    std::uint8_t* p = img.line(0, y) + x * sample_bytes(img.desc().fourcc);
    p[0] = std::uint8_t(v);
    if (sample_bytes(img.desc().fourcc) == 2)
        p[1] = std::uint8_t(v >> 8);
}

// Runs one variant's lookup and kernel into a fresh guarded destination.
std::vector<std::uint8_t> equalize(const green_variant& v, const guarded_image& src, int extra_pitch = 0)
{
    // The start offset of 3 puts 16-bit samples at odd addresses, so a kernel that relies on
    // aligned stores would fail here.
    guarded_image dst(src.desc().fourcc, src.desc().width, src.desc().height, extra_pitch, 3);
    // In the flat and saturated checks, a sample that the kernel leaves unwritten shows up as 0xA5
    // instead of 77 or 0xFF.
    dst.fill(0xA5);
    const auto kernel = v.find(dst.desc().type(), src.desc().type());
    run_guarded(kernel, dst, src);
    return dst.pixels();
}

TEST(GreenEqualizationLookup, ServesSameSizedBayerSourcesOfAtLeastFourByFour)
{
    // bayer16 selects the expected kernel and is read only for served rows; in the refused rows
    // its value has no effect.
    struct row { img::fourcc_t src; int dw, dh, sw, sh; bool bayer16; bool served; };
    const row rows[] = {
        {BA81, 8, 8, 8, 8, false, true},   {RGGB, 4, 4, 4, 4, false, true},  {GRBG, 40, 5, 40, 5, false, true},
        {GBRG, 9, 7, 9, 7, false, true},   {BG16, 8, 8, 8, 8, true, true},   {RG16, 4, 4, 4, 4, true, true},
        {BA16, 6, 6, 6, 6, true, true},    {GB16, 5, 4, 5, 4, true, true},   {BA81, 3, 8, 3, 8, false, false},
        {BA81, 8, 3, 8, 3, false, false},  {BA81, 8, 8, 9, 8, false, false}, {BA81, 8, 9, 8, 8, false, false},
        {Y800, 8, 8, 8, 8, false, false},  {BA10, 8, 8, 8, 8, true, false},  {RGB6, 8, 8, 8, 8, true, false},
    };
    for (const auto& v : k_green_variants) {
        for (const auto& r : rows) {
            // The destination FourCC is not examined.
            const auto k = v.find({Y800, r.dw, r.dh, 0}, {r.src, r.sw, r.sh, 0});
            SCOPED_TRACE(testing::Message() << v.name << " " << r.sw << "x" << r.sh);
            EXPECT_EQ(k != nullptr, r.served);
            if (!k)
                continue;
            // The variant is recognised by its lookup's address, so that each one must hand out
            // its own kernel and not the other's.
            const bool portable = v.find == img_filter::c_find_green_equalization_kernel;
            const auto expect = r.bayer16 ? (portable ? img_filter::c_green_equalization_bayer16
                                                      : img_filter::sse41_green_equalization_bayer16)
                                          : (portable ? img_filter::c_green_equalization_bayer8
                                                      : img_filter::sse41_green_equalization_bayer8);
            EXPECT_EQ(k, expect);
        }
    }
}

TEST(GreenEqualization, FiltersOnlyInnerGreensOfTheirOwnLineParity)
{
    // Every sample distinct enough that a filtered sample differs from its
    // source; a sample changes exactly where the filter applies.
    struct row { img::fourcc_t fourcc; int w, h; std::vector<std::pair<int, int>> filtered; };
    const row rows[] = {
        // 4x4 RGGB: line 1 (G B G B) has greens in columns 0 and 2, both
        // outside 1 .. w - 3; on line 2 (R G R G) only column 1 is filtered.
        {RGGB, 4, 4, {{1, 2}}},
        // Five GRBG lines: lines 1 to 3 filtered, line 4 copied.
        {GRBG, 6, 5, {{1, 1}, {3, 1}, {2, 2}, {1, 3}, {3, 3}}},
        {BG16, 6, 5, {{2, 1}, {1, 2}, {3, 2}, {2, 3}}},
    };
    for (const auto& v : k_green_variants) {
        for (const auto& r : rows) {
            guarded_image src(r.fourcc, r.w, r.h);
            // The values stay below 200, so they fit 8-bit samples and the same pattern serves
            // both sample widths.
            for (int y = 0; y < r.h; ++y)
                for (int x = 0; x < r.w; ++x)
                    set(src, x, y, (x * x * 37 + y * y * 91 + x * y * 13) % 200);
            guarded_image dst(r.fourcc, r.w, r.h);
            run_guarded(v.find(dst.desc().type(), src.desc().type()), dst, src);
            for (int y = 0; y < r.h; ++y) {
                for (int x = 0; x < r.w; ++x) {
                    SCOPED_TRACE(testing::Message() << v.name << " x " << x << " y " << y);
                    bool filtered = false;
                    for (auto [fx, fy] : r.filtered)
                        filtered |= fx == x && fy == y;
                    // Borders, red, blue and the greens outside the filtered range must arrive
                    // unchanged.
                    if (!filtered) {
                        EXPECT_EQ(get(dst, x, y), get(src, x, y));
                        continue;
                    }
                    // The weights add up to 8 and the 4 rounds to nearest. For "RGGB" at (1, 2)
                    // the sample is 427 % 200 = 27 and the diagonals are 91, 65, 19 and 45: (220 +
                    // 108 + 4) >> 3 = 41.
                    const std::uint32_t expect = (get(src, x - 1, y - 1) + get(src, x + 1, y - 1) +
                                                  get(src, x - 1, y + 1) + get(src, x + 1, y + 1) +
                                                  4 * get(src, x, y) + 4) >> 3;
                    EXPECT_EQ(get(dst, x, y), expect);
                    // A kernel that merely copies would fail here. If the pattern or the rows
                    // change, each listed sample must still differ from its filtered value.
                    EXPECT_NE(get(dst, x, y), get(src, x, y));
                }
            }
        }
    }
}

TEST(GreenEqualization, WorkedValuesFlatAndSaturatedImages)
{
    for (const auto& v : k_green_variants) {
        SCOPED_TRACE(v.name);
        // A green of 100 with diagonals of 104 becomes (416 + 400 + 4) >> 3.
        guarded_image src(BA81, 24, 6);
        src.fill(100);
        // On the even lines of "BA81" the greens stand in the odd columns. The green at (2, 1)
        // therefore has 104 at all four diagonals: (1, 0), (3, 0), (1, 2) and (3, 2).
        for (int y = 0; y < 6; y += 2)
            for (int x = 1; x < 24; x += 2)
                set(src, x, y, 104);
        guarded_image dst(BA81, 24, 6);
        run_guarded(v.find(dst.desc().type(), src.desc().type()), dst, src);
        EXPECT_EQ(get(dst, 2, 1), 102u); // green of an odd BGGR line
        EXPECT_EQ(get(dst, 1, 1), 100u); // red

        guarded_image flat(GBRG, 33, 7);
        flat.fill(77);
        // A flat image must not drift through rounding: (308 + 308 + 4) >> 3 is 77 again.
        EXPECT_EQ(equalize(v, flat), flat.pixels());

        guarded_image full(GB16, 21, 6);
        full.fill(0xFF);
        // With samples of 65535 the sum is 524284, far beyond 16 bits, and must still shift down
        // to 65535. Arithmetic that wraps around would show here.
        EXPECT_EQ(equalize(v, full), full.pixels());
    }
}

TEST(GreenEqualization, VariantsAgreeAtEveryWidthAndPadding)
{
    for (const img::fourcc_t f : {BA81, RGGB, GRBG, GBRG, BG16, RG16, BA16, GB16}) {
        // Starts at the smallest served width and covers every remainder of 16 and 32, so vector
        // loops are tried with each length of leftover.
        for (int w = 4; w <= 40; ++w) {
            for (int h : {4, 5, 9}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h);
                guarded_image src(f, w, h, 0, 1);
                // The seed depends on the size alone, so a failing size can be repeated with the
                // same samples.
                src.fill_random(std::uint32_t(w * 131 + h));
                // Padding beyond each destination line stays untouched: the
                // guards sit right after the line.
                EXPECT_EQ(equalize(k_green_variants[0], src, 5), equalize(k_green_variants[1], src));
            }
        }
    }
}

} // namespace

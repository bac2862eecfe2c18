/*
 * Checks the edge-directed Bayer demosaic kernels, portable and SSE4.1, against a plain per-pixel
 * model. edge_reference_pixel() works out the expected colours, which the portable kernel must
 * match exactly, and the SSE4.1 kernel is then held to the portable output. Other tests cover the
 * formats and sizes the lookups serve, the fixed-point colour matrix, processing in stripes and
 * the effect of destination alignment. Images come from guarded_image, and the kernels run through
 * run_guarded() or straight on image descriptors.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "guarded_image.h"
#include "image_pipeline/kernels/demosaic_edge.h"
#include "image_pipeline/kernels/filter_function_set.h"

namespace {

using namespace img::fcc;
using img_filter::transform::transform_params;
using kernel_test::guarded_image;
using kernel_test::run_guarded;

// The portable per-pixel rule, written plainly: channels (R, G, B) of the
// pixel at (x, y) of a whole image, before the colour matrix.
struct rgb { int r, g, b; };

// x must lie within 1 to width - 2, because the left, right and diagonal samples are read with no
// column check. Lines are mirrored here instead, which needs an image of at least two lines.
rgb edge_reference_pixel(const guarded_image& src, int x, int y, bool fix)
{
    const int h = src.desc().height;
    const std::uint8_t* prev = src.line(0, y > 0 ? y - 1 : 1);
    const std::uint8_t* cur = src.line(0, y);
    const std::uint8_t* next = src.line(0, y + 1 < h ? y + 1 : h - 2);
    // Colour of the sample: 0 B, 1 G, 2 R from the FourCC's phase.
    const img::fourcc_t f = src.desc().fourcc;
    const int first_row_blue = f == BA81 || f == GBRG; // row 0 holds blue
    const int green_first = f == GBRG || f == GRBG;    // column 0 of row 0 is green
    // For GBRG, (0, 0) gives 0 + 0 + 1, which is odd and so green; (1, 0) gives 2, which is even,
    // and blue_row then makes it blue.
    const bool is_green = ((x + y + green_first) & 1) == 0 ? false : true;
    const bool blue_row = ((y & 1) == 0) == (first_row_blue == 1);
    const int left = cur[x - 1], right = cur[x + 1], up = prev[x], down = next[x], c = cur[x];
    if (!is_green) {
        const int dh = std::abs(left - right), dv = std::abs(up - down);
        // Green is interpolated along the direction that changes less, and a tie averages all
        // four. With left 10, right 12, up 50 and down 90, dh is 2 and dv is 40, so g is 11.
        const int g = dh < dv ? (left + right) / 2 : dv < dh ? (up + down) / 2 : (left + right + up + down) / 4;
        const int d = (prev[x - 1] + prev[x + 1] + next[x - 1] + next[x + 1]) / 4;
        return blue_row ? rgb{d, g, c} : rgb{c, g, d};
    }
    int g = c;
    const int nw = prev[x - 1], ne = prev[x + 1], sw = next[x - 1], se = next[x + 1];
    // The diagonals of a green sample are green too. The south-east one is blended in but not
    // compared. Samples from 100 to 106, as in the patches of the test below, differ by at most 6
    // and so pass. With c = 104 and all diagonals at 100, g is (400 + 416) / 8 = 102.
    if (fix && std::abs(nw - ne) <= 6 && std::abs(nw - sw) <= 6)
        g = (nw + ne + sw + se + 4 * c) / 8;
    // Beside a green sample lies the row's own colour, above and below it the other one. On a blue
    // row the horizontal average is therefore blue and the vertical one red.
    const int same = (left + right) / 2, vertical = (up + down) / 2;
    return blue_row ? rgb{vertical, g, same} : rgb{same, g, vertical};
}

// k is the byte within the pixel: 0 blue, 1 green, 2 red, and 3 the fourth byte, which only BGR4
// has.
int channel(const guarded_image& dst, int x, int y, int k)
{
    const int bpp = dst.desc().fourcc == BGR4 ? 4 : 3;
    return dst.line(0, y)[bpp * x + k];
}

struct edge_variant {
    const char* name;
    img_filter::transform_lookup lookup;
};

const edge_variant k_edge_variants[] = {{"portable", img_filter::c_find_demosaic_edge_kernel},
                              {"sse41", img_filter::sse41_find_demosaic_edge_kernel}};

TEST(DemosaicEdgeLookup, FormatsSizesAndMinimumWidths)
{
    // c and sse41 tell whether each lookup must return a kernel. The portable one answers at 4
    // columns but not at 2, the SSE4.1 one at 18 but not at 16. A single line, an odd width or
    // height, differing sizes and unserved formats give null from both.
    struct row { img::fourcc_t dst, src; int dw, dh, sw, sh; bool c, sse41; };
    const row rows[] = {
        {BGR3, BA81, 4, 2, 4, 2, true, false},     {BGR4, RGGB, 18, 2, 18, 2, true, true},
        {BGR3, GBRG, 64, 8, 64, 8, true, true},    {BGR4, GRBG, 16, 4, 16, 4, true, false},
        {BGR3, BA81, 2, 2, 2, 2, false, false},    {BGR3, BA81, 4, 1, 4, 1, false, false},
        {BGR3, BA81, 5, 4, 5, 4, false, false},    {BGR3, BA81, 20, 5, 20, 5, false, false},
        {BGR3, BA81, 20, 4, 22, 4, false, false},  {Y800, BA81, 20, 4, 20, 4, false, false},
        {BGR3, BG16, 20, 4, 20, 4, false, false},  {RGB6, BA81, 20, 4, 20, 4, false, false},
    };
    for (const auto& r : rows) {
        const img::img_type d{r.dst, r.dw, r.dh, 0}, s{r.src, r.sw, r.sh, 0};
        EXPECT_EQ(img_filter::c_find_demosaic_edge_kernel(d, s) != nullptr, r.c) << r.sw << "x" << r.sh;
        EXPECT_EQ(img_filter::sse41_find_demosaic_edge_kernel(d, s) != nullptr, r.sse41) << r.sw << "x" << r.sh;
    }
    EXPECT_EQ(img_filter::c_function_set().demosaic_edge, img_filter::c_find_demosaic_edge_kernel);
    EXPECT_EQ(img_filter::sse41_function_set().demosaic_edge, img_filter::sse41_find_demosaic_edge_kernel);
}

TEST(DemosaicEdgeCoefficients, ClampTruncateAndNan)
{
    // Coefficients count in 64ths and truncate towards zero: 1.40625 * 64 = 90, and -0.99 * 64 =
    // -63.36 gives -63. At 3.98 the result is already 255, although 254.72 would truncate to 254.
    // The low end stops at -64.
    struct row { float f; int c; };
    const row rows[] = {{3.98f, 255}, {100.0f, 255}, {3.979f, 254}, {-1.0f, -64}, {-7.0f, -64}, {1.40625f, 90},
                        {-0.203125f, -13}, {std::numeric_limits<float>::quiet_NaN(), 0}, {0.999f, 63}, {-0.99f, -63}};
    for (const auto& r : rows)
        EXPECT_EQ(img_filter::demosaic_edge_coefficient(r.f), r.c) << r.f;
}

TEST(DemosaicEdge, PortableFollowsThePixelRuleAndSse41RoundsUpByAtMostOne)
{
    for (img::fourcc_t f : {BA81, GBRG, GRBG, RGGB}) {
        for (int fix : {0, 1}) {
            for (int w : {4, 6, 18, 20, 32, 34, 48, 50, 64}) {
                // With only two lines, both vertical neighbours of a line are the one other line,
                // so the 4x2 image exercises the mirroring at top and bottom together.
                const int h = w == 4 ? 2 : 6;
                SCOPED_TRACE(testing::Message() << w << "x" << h << " fix " << fix);
                guarded_image src(f, w, h, 0, 1);
                src.fill_random(std::uint32_t(w * 7 + fix));
                // Some near-flat patches so that the equalisation fires.
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w / 2; ++x)
                        src.line(0, y)[x] = std::uint8_t(100 + (x * 3 + y * 5) % 7);
                transform_params p;
                p.edge_demosaic_fix = std::uint8_t(fix);
                guarded_image a(BGR3, w, h, 2), b(BGR4, w, h, 0, 3);
                run_guarded(img_filter::c_find_demosaic_edge_kernel(a.desc().type(), src.desc().type()), a, src, p);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        // The outermost columns repeat the result of the column next to them,
                        // which also keeps the reference within its valid range of x.
                        const int rx = x == 0 ? 1 : x == w - 1 ? w - 2 : x;
                        const rgb e = edge_reference_pixel(src, rx, y, fix != 0);
                        ASSERT_EQ(channel(a, x, y, 0), e.b) << x << "," << y;
                        ASSERT_EQ(channel(a, x, y, 1), e.g) << x << "," << y;
                        ASSERT_EQ(channel(a, x, y, 2), e.r) << x << "," << y;
                    }
                // The SSE4.1 lookup gives null below 18 columns, so there is no second kernel to
                // run.
                if (w < 18)
                    continue;
                run_guarded(img_filter::sse41_find_demosaic_edge_kernel(b.desc().type(), src.desc().type()), b, src, p);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        for (int k = 0; k < 3; ++k) {
                            // The tolerance is one-sided: an SSE4.1 value may be one above the
                            // portable value but not below it.
                            const int diff = channel(b, x, y, k) - channel(a, x, y, k);
                            ASSERT_TRUE(diff == 0 || diff == 1) << x << "," << y << " channel " << k;
                        }
                        ASSERT_EQ(channel(b, x, y, 3), 255);
                    }
            }
        }
    }
}

TEST(DemosaicEdge, FlatImagesAndTheColourMatrix)
{
    for (const auto& v : k_edge_variants) {
        SCOPED_TRACE(v.name);
        guarded_image src(RGGB, 20, 4);
        // On a flat image every difference is 0, so green is 800 / 4 = 200 and the equalisation
        // gives (800 + 800) / 8 = 200. Interpolation must leave the grey unchanged.
        src.fill(200);
        transform_params p;
        p.edge_demosaic_fix = 1;
        guarded_image dst(BGR4, 20, 4);
        run_guarded(v.lookup(dst.desc().type(), src.desc().type()), dst, src, p);
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(std::vector<int>(dst.line(0, 2) + 4 * x, dst.line(0, 2) + 4 * x + 4),
                      (std::vector<int>{200, 200, 200, 255}));
        // Rows: R' at 3.98 each (255), G' the pipeline default, B' at -1 each (0).
        p.color_matrix_enable = 1;
        const float m[9] = {3.98f, 3.98f, 3.98f, -0.203125f, 1.40625f, -0.203125f, -1.0f, -1.0f, -1.0f};
        std::copy(m, m + 9, p.color_matrix);
        run_guarded(v.lookup(dst.desc().type(), src.desc().type()), dst, src, p);
        // The green row sums to 64, a gain of exactly one, so g is 12800 >> 6 = 200. Red reaches
        // (3 * 255 * 200) >> 6 = 2390 and saturates, while blue is negative and ends at 0.
        const int g = ((-13 + 90 - 13) * 200) >> 6;
        for (int x = 0; x < 20; ++x)
            EXPECT_EQ(std::vector<int>(dst.line(0, 3) + 4 * x, dst.line(0, 3) + 4 * x + 4),
                      (std::vector<int>{0, g, 255, 255}));
    }
}

TEST(DemosaicEdge, StripesWithNeighbourFlagsMatchTheWholeImage)
{
    for (const auto& v : k_edge_variants) {
        for (img::fourcc_t out : {BGR3, BGR4}) {
            SCOPED_TRACE(v.name);
            const int w = 40, h = 12;
            guarded_image src(GRBG, w, h);
            src.fill_random(11);
            transform_params p;
            p.edge_demosaic_fix = 1;
            p.color_matrix_enable = 1;
            const float m[9] = {1.40625f, -0.203125f, -0.203125f, -0.203125f, 1.40625f, -0.203125f,
                                -0.203125f, -0.203125f, 1.40625f};
            std::copy(m, m + 9, p.color_matrix);
            guarded_image whole(out, w, h), striped(out, w, h, 4);
            const auto kernel = v.lookup(whole.desc().type(), src.desc().type());
            run_guarded(kernel, whole, src, p);
            for (int first = 0; first < h; first += 4) {
                img::img_descriptor s = src.desc(), d = striped.desc();
                s.height = d.height = 4;
                // Stripes start at multiples of 4, so each begins in the same Bayer phase as the
                // whole image.
                s.planes[0].data += std::ptrdiff_t(first) * s.planes[0].pitch;
                d.planes[0].data += std::ptrdiff_t(first) * d.planes[0].pitch;
                // The flags tell the kernel that real lines lie beyond the stripe: below it for
                // first = 0, on both sides for 4, above it for 8. Without them the stripe borders
                // would be treated as image borders and the results would differ from the whole
                // image.
                s.flags = (first > 0 ? img::img_flag_lines_above : 0) | (first + 4 < h ? img::img_flag_lines_below : 0);
                kernel(d, s, p);
            }
            EXPECT_TRUE(striped.guards_intact());
            EXPECT_EQ(whole.pixels(), striped.pixels());
        }
    }
}

TEST(DemosaicEdge, AlignedAndUnalignedBgr4DestinationsGetTheSameBytes)
{
    const int w = 64, h = 4, pitch = 4 * w;
    guarded_image src(BA81, w, h);
    src.fill_random(5);
    transform_params p;
    guarded_image unaligned(BGR4, w, h, 0, 1);
    run_guarded(img_filter::sse41_demosaic_edge_bgr4, unaligned, src, p);
    // 16-byte aligned lines take the streaming-store path.
    std::vector<std::uint8_t> storage(std::size_t(pitch * h + 16));
    // Moves up to the next multiple of 16, by 0 to 15 bytes, which the 16 spare bytes cover. The
    // pitch of 256 is itself a multiple of 16, so every line is aligned once the first one is.
    std::uint8_t* base = storage.data() + (16 - reinterpret_cast<std::uintptr_t>(storage.data()) % 16) % 16;
    img::img_descriptor d = unaligned.desc();
    d.planes[0] = {base, pitch, 0};
    img_filter::sse41_demosaic_edge_bgr4(d, src.desc(), p);
    EXPECT_EQ(std::vector<std::uint8_t>(base, base + pitch * h), unaligned.pixels());
}

} // namespace

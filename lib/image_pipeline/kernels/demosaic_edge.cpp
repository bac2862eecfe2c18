/*
 * Turns 8-bit Bayer images into three or four bytes per pixel in blue, green, red order. The
 * finder checks formats and sizes and returns a kernel, which hands its line function to
 * run_lines. That converts the parameters once, then calls the line function for each line with
 * its neighbours and a row type. From there dispatch selects a template instance with the colour
 * matrix and green fix settled at compile time, and line builds the pixels one by one through put
 * and pixel.
 */
#include "image_pipeline/kernels/demosaic_edge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace img_filter {

using namespace img::fcc;

namespace demosaic_edge_detail {

bool sizes_fit(img::img_type dst, img::img_type src, int min_width) noexcept
{
    const bool bayer8 = src.fourcc == BA81 || src.fourcc == GBRG || src.fourcc == GRBG || src.fourcc == RGGB;
    // Whole Bayer cells only: an odd width or height would make the line
    // walk read and write past the images.
    return bayer8 && (dst.fourcc == BGR3 || dst.fourcc == BGR4) && dst.width == src.width &&
           dst.height == src.height && src.width >= min_width && src.height >= 2 && src.width % 2 == 0 &&
           src.height % 2 == 0;
}

void run_lines(const img::img_descriptor& dst, const img::img_descriptor& src,
               const transform::transform_params& params, line_function line) noexcept
{
    const demosaic_edge_coeffs coeffs = make_demosaic_edge_coeffs(params);
    // A Bayer image has two kinds of line in turn, so two row types cover it. BA81 starts with B G
    // (0), followed by G R (2).
    int even_type = 0, odd_type = 0;
    switch (src.fourcc) {
    case BA81: even_type = 0, odd_type = 2; break;
    case GBRG: even_type = 1, odd_type = 3; break;
    case GRBG: even_type = 2, odd_type = 0; break;
    default: even_type = 3, odd_type = 1; break;
    }
    const int w = src.width, h = src.height;
    const auto& sp = src.planes[0];
    auto src_line = [&](std::int64_t y) -> const std::uint8_t* { return sp.data + y * sp.pitch; };
    auto dst_line = [&](std::int64_t y) { return dst.planes[0].data + y * dst.planes[0].pitch; };
    for (int y = 0; y < h; ++y) {
        // Missing neighbours are mirrored: the line on the other side
        // carries the same colours.
        const std::int64_t up = y > 0 ? y - 1 : (src.flags & img::img_flag_lines_above ? -1 : 1);
        const std::int64_t down = y + 1 < h ? y + 1 : (src.flags & img::img_flag_lines_below ? h : h - 2);
        const demosaic_edge_lines lines{src_line(up), src_line(y), src_line(down), dst_line(y)};
        line(y % 2 ? odd_type : even_type, lines, w, coeffs);
    }
}

} // namespace demosaic_edge_detail

namespace {

// The green sites are split by the colour beside them, since that decides whether red or blue is
// found left and right or above and below.
enum class site { blue, red, green_blue_row, green_red_row };

constexpr site site_of(int row_type, bool odd_column)
{
    switch (row_type) {
    case 0: return odd_column ? site::green_blue_row : site::blue;
    case 1: return odd_column ? site::blue : site::green_blue_row;
    case 2: return odd_column ? site::red : site::green_red_row;
    default: return odd_column ? site::green_red_row : site::red;
    }
}

std::uint8_t apply_row(const std::int16_t* c, int r, int g, int b)
{
    // Coefficients are in 1/64, so a row of 64, 0, 0 gives r back: 200 * 64 >> 6 = 200. Negative
    // sums become 0 and large ones 255.
    const int sum = c[0] * r + c[1] * g + c[2] * b;
    if (sum < 0)
        return 0;
    return static_cast<std::uint8_t>(std::min(sum >> 6, 255));
}

// Reads one sample to each side on three lines, so x must lie within 1..w-2.
template <site Site, bool Fix>
void pixel(const demosaic_edge_lines& l, int x, int& r, int& g, int& b)
{
    const int left = l.cur[x - 1], right = l.cur[x + 1], up = l.prev[x], down = l.next[x], c = l.cur[x];
    if constexpr (Site == site::blue || Site == site::red) {
        const int dh = std::abs(left - right), dv = std::abs(up - down);
        // Averages along the direction with the smaller difference, so as not to blend across an
        // edge. Left 100, right 104, up 50, down 90 give differences 4 and 40, hence (100 + 104)
        // >> 1 = 102. Equal differences take the mean of all four.
        g = dh < dv ? (left + right) >> 1 : dv < dh ? (up + down) >> 1 : (left + right + up + down) >> 2;
        // At a red site the four diagonal samples are blue, and at a blue site they are red.
        const int d = (l.prev[x - 1] + l.prev[x + 1] + l.next[x - 1] + l.next[x + 1]) >> 2;
        r = Site == site::red ? c : d;
        b = Site == site::red ? d : c;
    } else {
        g = c;
        if constexpr (Fix) {
            const int nw = l.prev[x - 1], ne = l.prev[x + 1], sw = l.next[x - 1], se = l.next[x + 1];
            // The diagonals of a green site are green samples of the neighbouring lines. Only
            // where they are nearly equal is the centre pulled toward them, with half the weight:
            // 100, 102, 98, 100 around 108 give (400 + 432) >> 3 = 104.
            if (std::abs(nw - ne) <= 6 && std::abs(nw - sw) <= 6)
                g = (nw + ne + sw + se + 4 * c) >> 3;
        }
        const int same_line = (left + right) >> 1, vertical = (up + down) >> 1;
        r = Site == site::green_blue_row ? vertical : same_line;
        b = Site == site::green_blue_row ? same_line : vertical;
    }
}

template <site Site, bool Matrix, bool Fix, int Bpp>
void put(const demosaic_edge_lines& l, int x, const demosaic_edge_coeffs& k)
{
    int r, g, b;
    pixel<Site, Fix>(l, x, r, g, b);
    std::uint8_t* p = l.dst + std::size_t(x) * Bpp;
    if constexpr (Matrix) {
        // The matrix rows are stored as R', G', B' but the bytes go out as blue, green, red, so
        // the rows are used from last to first.
        p[0] = apply_row(k.c + 6, r, g, b);
        p[1] = apply_row(k.c + 3, r, g, b);
        p[2] = apply_row(k.c, r, g, b);
    } else {
        p[0] = std::uint8_t(b);
        p[1] = std::uint8_t(g);
        p[2] = std::uint8_t(r);
    }
    if constexpr (Bpp == 4)
        p[3] = 255;
}

// Needs an even w of at least 4. Computes pixels 1 to w - 2, which have neighbours on both sides,
// and fills the two border pixels by copying.
template <int RowType, bool Matrix, bool Fix, int Bpp>
void line(const demosaic_edge_lines& l, int w, const demosaic_edge_coeffs& k)
{
    constexpr site odd = site_of(RowType, true), even = site_of(RowType, false);
    put<odd, Matrix, Fix, Bpp>(l, 1, k);
    // Starts after the single odd pixel 1 and stops before the single even pixel w - 2. For w = 6
    // it handles 2 and 3, leaving 4 to the call below; for w = 4 it does not run.
    for (int x = 2; x + 1 <= w - 2; x += 2) {
        put<even, Matrix, Fix, Bpp>(l, x, k);
        put<odd, Matrix, Fix, Bpp>(l, x + 1, k);
    }
    put<even, Matrix, Fix, Bpp>(l, w - 2, k);
    // Has to come after pixels 1 and w - 2 are written, since these are the sources of the copies.
    std::memcpy(l.dst, l.dst + Bpp, Bpp);
    std::memcpy(l.dst + std::size_t(w - 1) * Bpp, l.dst + std::size_t(w - 2) * Bpp, Bpp);
}

template <int Bpp>
void dispatch(int row_type, const demosaic_edge_lines& l, int w, const demosaic_edge_coeffs& k)
{
    using fn = void (*)(const demosaic_edge_lines&, int, const demosaic_edge_coeffs&);
    // Indexed by row type, matrix switch and green fix, in the order of line's template arguments.
    static constexpr fn table[4][2][2] = {
        {{line<0, false, false, Bpp>, line<0, false, true, Bpp>}, {line<0, true, false, Bpp>, line<0, true, true, Bpp>}},
        {{line<1, false, false, Bpp>, line<1, false, true, Bpp>}, {line<1, true, false, Bpp>, line<1, true, true, Bpp>}},
        {{line<2, false, false, Bpp>, line<2, false, true, Bpp>}, {line<2, true, false, Bpp>, line<2, true, true, Bpp>}},
        {{line<3, false, false, Bpp>, line<3, false, true, Bpp>}, {line<3, true, false, Bpp>, line<3, true, true, Bpp>}},
    };
    table[row_type & 3][k.color_matrix ? 1 : 0][k.green_fix ? 1 : 0](l, w, k);
}

} // namespace

std::int16_t demosaic_edge_coefficient(float f) noexcept
{
    // Tested first because NaN fails both comparisons below and would reach the integer
    // conversion, which is undefined for it.
    if (std::isnan(f))
        return 0;
    if (f <= -1.0f)
        return -64;
    if (f >= 3.98f)
        return 255;
    // Truncates toward zero: 1.5 gives 96 and -0.5 gives -32, while 0.01 gives 0.
    return static_cast<std::int16_t>(f * 64.0f);
}

demosaic_edge_coeffs make_demosaic_edge_coeffs(const transform::transform_params& params) noexcept
{
    demosaic_edge_coeffs k{};
    // The coefficients are converted even when the matrix is switched off; put reads them only in
    // its Matrix instances.
    for (int i = 0; i < 9; ++i)
        k.c[i] = demosaic_edge_coefficient(params.color_matrix[i]);
    k.color_matrix = params.color_matrix_enable;
    k.green_fix = params.edge_demosaic_fix;
    return k;
}

transform_kernel c_find_demosaic_edge_kernel(img::img_type dst, img::img_type src)
{
    // Width 4 is the least for which pixels 1 and w - 2 both have neighbours on each side. Past
    // this check the destination is BGR3 or BGR4, so one comparison is enough.
    if (!demosaic_edge_detail::sizes_fit(dst, src, 4))
        return nullptr;
    return dst.fourcc == BGR3 ? c_demosaic_edge_bgr3 : c_demosaic_edge_bgr4;
}

void c_demosaic_edge_line_bgr3(int row_type, const demosaic_edge_lines& lines, int width,
                               const demosaic_edge_coeffs& coeffs)
{
    dispatch<3>(row_type, lines, width, coeffs);
}

void c_demosaic_edge_line_bgr4(int row_type, const demosaic_edge_lines& lines, int width,
                               const demosaic_edge_coeffs& coeffs)
{
    dispatch<4>(row_type, lines, width, coeffs);
}

void c_demosaic_edge_bgr3(const img::img_descriptor& dst, const img::img_descriptor& src,
                          const transform::transform_params& params)
{
    demosaic_edge_detail::run_lines(dst, src, params, c_demosaic_edge_line_bgr3);
}

void c_demosaic_edge_bgr4(const img::img_descriptor& dst, const img::img_descriptor& src,
                          const transform::transform_params& params)
{
    demosaic_edge_detail::run_lines(dst, src, params, c_demosaic_edge_line_bgr4);
}

} // namespace img_filter

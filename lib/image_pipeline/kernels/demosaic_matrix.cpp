/*
 * Holds the portable matrix demosaic, the kernel lookups of three instruction sets and the line,
 * edge and chroma helpers that vector kernels share. A kernel has make_step_color_matrix fill one
 * filter per Bayer site, then for_each_pixel picks five source lines per row, reduces each 5x5
 * neighbourhood to six sums and evaluates three outputs. The kernel's store callback clamps and
 * writes a pixel, and its finish callback fills the two columns at either end, which the filter
 * cannot reach. Lines run top to bottom and columns left to right, an order the "YV12" chroma sums
 * depend on.
 */
#include "image_pipeline/kernels/demosaic_matrix.h"

#include <cstring>

#include "image_pipeline/kernels/bayer_formats.h"
#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;

using namespace img::fcc;
using demosaic_detail::source_lines;


// The tests both sets share: equal sizes, even width and height, at least 6 x 4.
bool demosaic_geometry_ok(const img::img_type& dst, const img::img_type& src)
{
    // Width 6 is the least that leaves a complete pair of computed columns, 2 and 3, between the
    // borders.
    return dst.width == src.width && dst.height == src.height && src.width % 2 == 0 && src.height % 2 == 0
        && src.width >= 6 && src.height >= 4;
}

// The range tests come before the cast because converting an out-of-range float or a NaN to an
// integer is undefined. The cast truncates: 254.9 gives 254.
std::uint8_t to_u8(float v)
{
    if (!(v >= 0.0f))
        return 0; // negative or not a number
    if (v > 255.0f)
        return 255;
    return static_cast<std::uint8_t>(v);
}

// Same rules as to_u8 with the 16-bit limit; the negated comparison sends NaN to 0.
std::uint16_t to_u16(float v)
{
    if (!(v >= 0.0f))
        return 0;
    if (v > 65535.0f)
        return 65535;
    return static_cast<std::uint16_t>(v);
}

// Writes the low byte first, whatever the host's byte order or the alignment of p.
void store_u16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Widens to int so that sums of neighbours cannot wrap: four 16-bit samples reach at most 262140,
// which a float also holds exactly.
template <typename Sample>
int sample_at(const std::uint8_t* line, int x)
{
    return portable::load_sample<Sample>(line, x);
}

// The six neighbourhood terms of the sample at column x, as exact floats.
template <typename Sample>
void pixel_terms(const source_lines& l, int x, float* t)
{
    // Reads columns x - 2 .. x + 2, so x must lie in 2 .. width - 3. At a red site t[0], t[2] and
    // t[5] are red, t[1] and t[3] green and t[4] blue; samples at equal distance share one weight,
    // which is why six terms cover the neighbourhood.
    const auto at = [x](const std::uint8_t* line, int dx) { return sample_at<Sample>(line, x + dx); };
    t[0] = static_cast<float>(at(l.s, 0));
    t[1] = static_cast<float>(at(l.s, -1) + at(l.s, 1));
    t[2] = static_cast<float>(at(l.s, -2) + at(l.s, 2));
    t[3] = static_cast<float>(at(l.u1, 0) + at(l.d1, 0));
    t[4] = static_cast<float>((at(l.d1, -1) + at(l.d1, 1)) + (at(l.u1, -1) + at(l.u1, 1)));
    t[5] = static_cast<float>(at(l.u2, 0) + at(l.d2, 0));
}

// The portable evaluation order; every operation rounds to single precision.
float evaluate(const site_kernel& k, int row, const float* t)
{
    const float* w = k.taps[row];
    // Float addition is not associative, so other brackets can change the last bits and, after
    // truncation, an output byte.
    return ((w[3] * t[3] + w[0] * t[0]) + (w[5] * t[5] + k.offsets[row])) + ((w[1] * t[1] + w[2] * t[2]) + w[4] * t[4]);
}

// Runs the pixel loop over every line; store(y, x, out) writes one pixel and
// finish(y) completes a line (edge columns, chroma).
template <typename Sample, typename Store, typename Finish>
void for_each_pixel(const img::img_descriptor& src, const site_kernels& coeffs, Store store, Finish finish)
{
    const int width = src.width;
    for (int y = 0; y < src.height; ++y) {
        const source_lines lines = demosaic_detail::select_source_lines(src, y);
        const int row_type = demosaic_detail::bayer_row_type(src.fourcc, (y & 1) != 0);
        for (int x = 2; x <= width - 3; ++x) {
            // The site index flips between 0 and 1 or between 2 and 3 with column parity. In a G R
            // line (row type 2), even columns use site 2 and odd columns 2 ^ 1 = 3, the red site.
            const site_kernel& k = coeffs.sites[row_type ^ (x & 1)];
            float t[6];
            pixel_terms<Sample>(lines, x, t);
            const float out[3] = {evaluate(k, 0, t), evaluate(k, 1, t), evaluate(k, 2, t)};
            store(y, x, out);
        }
        // Runs after the pixel loop because the edge columns copy pixels that the loop has just
        // written.
        finish(y);
    }
}

// The kernels check the few facts that keep them inside their images, even
// though their lookups already did.
bool kernel_geometry_ok(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    // Two lines suffice here, against four in the lookups, so a two-line stripe is still
    // processed. On a mismatch the kernels return without writing.
    return src.width >= 6 && src.height >= 2 && dst.width == src.width && dst.height == src.height;
}

} // namespace

namespace demosaic_detail {

// The flags say that lines outside the descriptor's range can be read, up to two beyond each end.
// A missing line is replaced by one of the same parity, so the Bayer colours still match.
source_lines select_source_lines(const img::img_descriptor& src, int y) noexcept
{
    const int last = src.height - 1;
    const bool above = (src.flags & img::img_flag_lines_above) != 0;
    const bool below = (src.flags & img::img_flag_lines_below) != 0;
    const auto has = [&](int line) { return (line >= 0 || above) && (line <= last || below); };
    const auto at = [&](int line) -> const std::uint8_t* { return line_of(src.planes[0], line); };

    source_lines l{};
    l.s = at(y);
    l.u1 = has(y - 1) ? at(y - 1) : (has(y + 1) ? at(y + 1) : l.s);
    // Uses the u1 chosen just above, so on the last line with nothing below, both neighbours are
    // line y - 1.
    l.d1 = has(y + 1) ? at(y + 1) : l.u1;
    l.u2 = has(y - 2) ? at(y - 2) : l.s;
    l.d2 = has(y + 2) ? at(y + 2) : l.s;
    return l;
}

// The odd line's type is the even line's ^ 2: the B G lines of BG16 (0) alternate with G R lines
// (2). Codes not listed are treated as RGGB, so callers have to screen the format first.
int bayer_row_type(img::fourcc_t src, bool odd_line) noexcept
{
    switch (src) {
    case BA81: case BG16: return odd_line ? 2 : 0;
    case GBRG: case GB16: return odd_line ? 3 : 1;
    case GRBG: case BA16: return odd_line ? 0 : 2;
    default: return odd_line ? 1 : 3; // RGGB, RG16
    }
}

// The trailing () zeroes the entries. A half_width of 0 is valid and gives empty arrays that the
// destructor still frees.
chroma_sums::chroma_sums(int half_width)
    : u(new std::uint16_t[static_cast<std::size_t>(half_width)]()),
      v(new std::uint16_t[static_cast<std::size_t>(half_width)]())
{
}

chroma_sums::~chroma_sums()
{
    delete[] u;
    delete[] v;
}

// The order of the copies matters at half_width 4: column 1 first takes column 2, then columns 2
// and 3 copy column 1, so the whole line ends with column 2's value.
void fill_chroma_edges(std::uint8_t* line, int half_width) noexcept
{
    if (half_width < 4) {
        line[0] = line[1];
        line[2] = line[1];
        return;
    }
    line[0] = line[2];
    line[1] = line[2];
    line[half_width - 2] = line[half_width - 3];
    line[half_width - 1] = line[half_width - 3];
}

// Copies whole pixels, so an alpha or padding sample goes along. With width 6, columns 0 and 1
// take pixel 2 and columns 4 and 5 take pixel 3; from that width on, no source pixel is
// overwritten.
void fill_line_edges(std::uint8_t* line, int width, int pixel_bytes) noexcept
{
    const std::size_t n = static_cast<std::size_t>(pixel_bytes);
    std::memcpy(line, line + 2 * n, n);
    std::memcpy(line + n, line + 2 * n, n);
    std::memcpy(line + (width - 2) * n, line + (width - 3) * n, n);
    std::memcpy(line + (width - 1) * n, line + (width - 3) * n, n);
}

} // namespace demosaic_detail

// Null means the pair of formats or the size is not handled. 16-bit sources have no "YV12", "YU8p"
// or "BGR3" output.
transform_kernel c_find_demosaic_matrix_kernel(img::img_type dst, img::img_type src)
{
    if (!demosaic_geometry_ok(dst, src))
        return nullptr;
    if (is_bayer8(src.fourcc)) {
        if (dst.fourcc == YU8p || dst.fourcc == BGR4 || dst.fourcc == BGR3)
            return c_demosaic_matrix_bayer8;
        if (dst.fourcc == YV12)
            return c_demosaic_matrix_yv12;
        return nullptr;
    }
    if (is_bayer16(src.fourcc) && (dst.fourcc == BGR4 || dst.fourcc == YUGp || dst.fourcc == RGB6))
        return c_demosaic_matrix_bayer16;
    return nullptr;
}

transform_kernel sse41_find_demosaic_matrix_kernel(img::img_type dst, img::img_type src)
{
    if (!demosaic_geometry_ok(dst, src))
        return nullptr;
    if (is_bayer8(src.fourcc)) {
        // 20 is two border columns on each side plus one group of 16; the 16-bit limit of 12 is
        // the same sum with a group of 8.
        if (src.width < 20)
            return nullptr;
        if (dst.fourcc == YU8p || dst.fourcc == BGR4 || dst.fourcc == BGR3)
            return sse41_demosaic_matrix_bayer8;
        if (dst.fourcc == YV12)
            return sse41_demosaic_matrix_yv12;
        return nullptr;
    }
    // "BGR4" from 16-bit Bayer gets null here, although the portable lookup offers it.
    if (is_bayer16(src.fourcc) && src.width >= 12 && (dst.fourcc == YUGp || dst.fourcc == RGB6))
        return sse41_demosaic_matrix_bayer16;
    return nullptr;
}

transform_kernel avx2_find_demosaic_matrix_kernel(img::img_type dst, img::img_type src)
{
    if (!demosaic_geometry_ok(dst, src) || !is_bayer8(src.fourcc) || src.width < 20)
        return nullptr;
    if (dst.fourcc == YU8p || dst.fourcc == BGR4 || dst.fourcc == BGR3)
        return avx2_demosaic_matrix_bayer8;
    if (dst.fourcc == YV12)
        return avx2_demosaic_matrix_yv12;
    return nullptr;
}

void c_demosaic_matrix_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params)
{
    if (!kernel_geometry_ok(dst, src))
        return;
    site_kernels coeffs;
    // 255 is the full scale for 8-bit results, and the destination format is passed along since
    // the outputs are R, G, B for some formats and Y, U, V for others.
    make_step_color_matrix(coeffs, params, dst.fourcc, 255.0f);
    const int width = src.width;

    if (dst.fourcc == BGR3 || dst.fourcc == BGR4) {
        const int bytes = dst.fourcc == BGR3 ? 3 : 4;
        for_each_pixel<std::uint8_t>(
            src, coeffs,
            [&](int y, int x, const float* out) {
                std::uint8_t* p = line_of(dst.planes[0], y) + std::size_t(x) * bytes;
                // The filter's rows are R, G, B while memory holds B, G, R, hence the reversed
                // indices.
                p[0] = to_u8(out[2]);
                p[1] = to_u8(out[1]);
                p[2] = to_u8(out[0]);
                if (bytes == 4)
                    p[3] = 255;
            },
            [&](int y) { demosaic_detail::fill_line_edges(line_of(dst.planes[0], y), width, bytes); });
        return;
    }
    if (dst.fourcc == YU8p) {
        for_each_pixel<std::uint8_t>(
            src, coeffs,
            [&](int y, int x, const float* out) {
                // Here the filter's rows are already in plane order, so output 0 goes to plane 0
                // and so on.
                for (int plane = 0; plane < 3; ++plane)
                    line_of(dst.planes[plane], y)[x] = to_u8(out[plane]);
            },
            [&](int y) {
                for (int plane = 0; plane < 3; ++plane)
                    demosaic_detail::fill_line_edges(line_of(dst.planes[plane], y), width, 1);
            });
    }
}

void c_demosaic_matrix_yv12(const img::img_descriptor& dst, const img::img_descriptor& src,
                            const transform::transform_params& params)
{
    if (!kernel_geometry_ok(dst, src) || dst.fourcc != YV12)
        return;
    site_kernels coeffs;
    make_step_color_matrix(coeffs, params, dst.fourcc, 255.0f);
    const int width = src.width;
    const int half_width = width / 2;
    demosaic_detail::chroma_sums sums(half_width);
    // Chroma of column pairs 1 .. half_width - 2: their pixels lie in 2 .. width - 3.
    const int last_pair = half_width - 2;

    for_each_pixel<std::uint8_t>(
        src, coeffs,
        [&](int y, int x, const float* out) {
            line_of(dst.planes[0], y)[x] = to_u8(out[0]);
            const int c = x / 2;
            // With an even width the loop's columns stay within the pairs. An odd width would
            // exceed them: at width 7, x reaches 4 and c = 2, past last_pair = 1.
            if (c < 1 || c > last_pair)
                return;
            const std::uint16_t u = to_u8(out[1]);
            const std::uint16_t v = to_u8(out[2]);
            if ((y & 1) == 0) {
                // The first pixel of a pair starts the sum, the second adds to it.
                sums.u[c] = static_cast<std::uint16_t>((x & 1) ? sums.u[c] + u : u);
                sums.v[c] = static_cast<std::uint16_t>((x & 1) ? sums.v[c] + v : v);
            } else {
                // The odd line adds to the stored pair sum, and its second pixel completes the
                // four values. 10, 11, 12 and 12 sum to 45, and (45 + 2) >> 2 = 11, rounded to
                // nearest. The largest sum, 1020, fits easily.
                sums.u[c] = static_cast<std::uint16_t>(sums.u[c] + u);
                sums.v[c] = static_cast<std::uint16_t>(sums.v[c] + v);
                if (x & 1) {
                    // In "YV12" plane 1 is V and plane 2 is U, so output 1 goes to plane 2.
                    line_of(dst.planes[2], y / 2)[c] = static_cast<std::uint8_t>((sums.u[c] + 2) >> 2);
                    line_of(dst.planes[1], y / 2)[c] = static_cast<std::uint8_t>((sums.v[c] + 2) >> 2);
                }
            }
        },
        [&](int y) {
            demosaic_detail::fill_line_edges(line_of(dst.planes[0], y), width, 1);
            // A chroma line is complete only after the odd line of its pair, so its edges wait
            // until then.
            if (y & 1) {
                demosaic_detail::fill_chroma_edges(line_of(dst.planes[1], y / 2), half_width);
                demosaic_detail::fill_chroma_edges(line_of(dst.planes[2], y / 2), half_width);
            }
        });
}

// Works like the 8-bit kernel at a full scale of 65535; a destination format outside the three
// below is left untouched.
void c_demosaic_matrix_bayer16(const img::img_descriptor& dst, const img::img_descriptor& src,
                               const transform::transform_params& params)
{
    if (!kernel_geometry_ok(dst, src))
        return;
    site_kernels coeffs;
    make_step_color_matrix(coeffs, params, dst.fourcc, 65535.0f);
    const int width = src.width;

    if (dst.fourcc == RGB6) {
        for_each_pixel<std::uint16_t>(
            src, coeffs,
            [&](int y, int x, const float* out) {
                // Eight bytes per pixel: B, G, R and a fourth sample fixed at 65535.
                std::uint8_t* p = line_of(dst.planes[0], y) + std::size_t(x) * 8;
                store_u16(p, to_u16(out[2]));
                store_u16(p + 2, to_u16(out[1]));
                store_u16(p + 4, to_u16(out[0]));
                store_u16(p + 6, 65535);
            },
            [&](int y) { demosaic_detail::fill_line_edges(line_of(dst.planes[0], y), width, 8); });
        return;
    }
    if (dst.fourcc == BGR4) {
        for_each_pixel<std::uint16_t>(
            src, coeffs,
            [&](int y, int x, const float* out) {
                std::uint8_t* p = line_of(dst.planes[0], y) + std::size_t(x) * 4;
                // Clamps at 16 bits, then keeps the high byte without rounding: 33023 gives 128,
                // and 65535 gives 255.
                p[0] = static_cast<std::uint8_t>(to_u16(out[2]) >> 8);
                p[1] = static_cast<std::uint8_t>(to_u16(out[1]) >> 8);
                p[2] = static_cast<std::uint8_t>(to_u16(out[0]) >> 8);
                p[3] = 255;
            },
            [&](int y) { demosaic_detail::fill_line_edges(line_of(dst.planes[0], y), width, 4); });
        return;
    }
    if (dst.fourcc == YUGp) {
        for_each_pixel<std::uint16_t>(
            src, coeffs,
            [&](int y, int x, const float* out) {
                // The offset is in bytes, two per sample, as is the pixel size passed to
                // fill_line_edges.
                for (int plane = 0; plane < 3; ++plane)
                    store_u16(line_of(dst.planes[plane], y) + std::size_t(x) * 2, to_u16(out[plane]));
            },
            [&](int y) {
                for (int plane = 0; plane < 3; ++plane)
                    demosaic_detail::fill_line_edges(line_of(dst.planes[plane], y), width, 2);
            });
    }
}

} // namespace img_filter

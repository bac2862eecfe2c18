/*
 * Measures a raw frame on a coarse grid, giving either colour samples for the auto functions or
 * the mean and clipped share of a mono frame. The FourCC is first turned into a reader, which
 * fixes how a pixel is fetched and which Bayer pattern the frame starts with. The colour path then
 * walks the grid and makes one sample from each 2x2 cell, or from a single pixel of a BGR frame,
 * until the caller's buffer is full. The mono path shares the grid and the 8-bit readers but sums
 * single pixels. Nothing is kept here between calls.
 */
#include "image_pipeline/auto/auto_sampling.h"

#include <algorithm>
#include <cstring>

#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/img/packed_bayer_info.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/profiler/transform_profiler.h"

namespace auto_alg {
namespace {

using namespace img::fcc;

// byte8, word16_hi and packed are fetched by read8, float32 and the pwl kinds by read_float; the
// bgr kinds are read in push_cell itself. A new kind needs its place in one of these, and in
// gives_float_samples if it yields floats.
enum class reader_kind { byte8, word16_hi, packed, bgr3, bgr4, float32, pwl1, pwl2, pwl3, none };

struct format_reader {
    reader_kind kind = reader_kind::none;
    img::packing_kind packing = img::packing_kind::other;
    int pattern = 3; // 0 BGGR, 1 GBRG, 2 GRBG, 3 RGGB
};

format_reader reader_of(img::fourcc_t fourcc) noexcept
{
    switch (fourcc) {
    case BA81: return {reader_kind::byte8, img::packing_kind::other, 0};
    case GBRG: return {reader_kind::byte8, img::packing_kind::other, 1};
    case GRBG: return {reader_kind::byte8, img::packing_kind::other, 2};
    case RGGB: return {reader_kind::byte8, img::packing_kind::other, 3};
    case BG16: return {reader_kind::word16_hi, img::packing_kind::other, 0};
    case GB16: return {reader_kind::word16_hi, img::packing_kind::other, 1};
    case BA16: return {reader_kind::word16_hi, img::packing_kind::other, 2};
    case RG16: return {reader_kind::word16_hi, img::packing_kind::other, 3};
    case BGf0: return {reader_kind::float32, img::packing_kind::other, 0};
    case GBf0: return {reader_kind::float32, img::packing_kind::other, 1};
    case BAf0: return {reader_kind::float32, img::packing_kind::other, 2};
    case RGf0: return {reader_kind::float32, img::packing_kind::other, 3};
    case PWL1: return {reader_kind::pwl1, img::packing_kind::other, 3};
    case PWL2: return {reader_kind::pwl2, img::packing_kind::other, 3};
    case PWL3: return {reader_kind::pwl3, img::packing_kind::other, 3};
    case BGR3: return {reader_kind::bgr3, img::packing_kind::other, 3};
    case BGR4: return {reader_kind::bgr4, img::packing_kind::other, 3};
    default: break;
    }
    // Formats outside the switch are looked up as packed Bayer. Mono ones are refused, as they
    // have no colour cell; measure_mono_brightness reads them instead.
    const img::packed_bayer_info packed = img::get_packed_bayer_info(fourcc);
    if (packed.kind == img::packing_kind::other || packed.mono)
        return {};
    // The pattern's enumerators must be numbered like format_reader::pattern, because order_of and
    // pattern_at work on the bare number.
    return {reader_kind::packed, packed.kind, static_cast<int>(packed.pattern)};
}

const std::uint8_t* line_at(const img::img_descriptor& image, std::int32_t y) noexcept
{
    // y is widened before the multiplication, so that the offset into a large frame is not
    // computed in 32 bits.
    return image.planes[0].data + std::ptrdiff_t{y} * image.planes[0].pitch;
}

std::uint16_t word_at(const std::uint8_t* line, std::int32_t x) noexcept
{
    const std::uint8_t* p = line + std::size_t(x) * 2;
    // Put together from single bytes, low byte first, so neither the line's alignment nor the
    // host's byte order matters.
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Bits first .. first + 7 of a line, as one byte.
std::uint8_t byte_at_bit(const std::uint8_t* line, std::size_t first) noexcept
{
    const std::size_t byte = first / 8;
    const unsigned shift = first % 8;
    // The early return also keeps the next byte from being touched: pixel 3 of a pfnc_10p line
    // starts at bit 32, which is all of byte 4, the last of its group, and byte 5 may lie past the
    // line.
    if (shift == 0)
        return line[byte];
    return static_cast<std::uint8_t>((line[byte] | line[byte + 1] << 8) >> shift);
}

// The pixel's high 8 bits in a packed or unpacked 10/12-bit line.
std::uint8_t packed_high_byte(img::packing_kind kind, const std::uint8_t* line, std::int32_t x) noexcept
{
    const std::size_t ux = static_cast<std::size_t>(x);
    switch (kind) {
    case img::packing_kind::word10: return static_cast<std::uint8_t>((word_at(line, x) >> 2) & 0xff);
    case img::packing_kind::word12: return static_cast<std::uint8_t>((word_at(line, x) >> 4) & 0xff);
    // Four pixels take five bytes, the high bytes first and the shared low bits last: pixel 6 is
    // at 6 / 4 * 5 + 2 = 7.
    case img::packing_kind::mipi_raw10: return line[ux / 4 * 5 + ux % 4];
    // Pixels follow each other low bits first, so skipping the two lowest leaves the high eight:
    // pixel 1 gives bits 12 to 19, from bytes 1 and 2.
    case img::packing_kind::pfnc_10p: return byte_at_bit(line, ux * 10 + 2);
    case img::packing_kind::mipi_raw12: return line[ux / 2 * 3 + ux % 2];
    // The middle byte of each three holds the low bits of both pixels, so the high bytes are 0 and
    // 2: pixel 3 is at 3 + 2 = 5.
    case img::packing_kind::pfnc_12packed: return line[ux / 2 * 3 + (ux % 2 ? 2 : 0)];
    case img::packing_kind::pfnc_12p: return byte_at_bit(line, ux * 12 + 4);
    case img::packing_kind::other: break;
    }
    return 0;
}

// Columns whose pixels lie in whole packing groups: the incomplete last
// group of a packed line may end past the line's bytes.
std::int32_t readable_columns(img::packing_kind kind, std::int32_t width) noexcept
{
    switch (kind) {
    case img::packing_kind::mipi_raw10:
    case img::packing_kind::pfnc_10p:
        return width / 4 * 4;
    case img::packing_kind::mipi_raw12:
    case img::packing_kind::pfnc_12packed:
    case img::packing_kind::pfnc_12p:
        return width / 2 * 2;
    default:
        return width;
    }
}

std::uint8_t read8(const format_reader& reader, const std::uint8_t* line, std::int32_t x) noexcept
{
    switch (reader.kind) {
    case reader_kind::byte8: return line[x];
    case reader_kind::word16_hi: return static_cast<std::uint8_t>(word_at(line, x) >> 8);
    case reader_kind::packed: return packed_high_byte(reader.packing, line, x);
    default: return 0;
    }
}

float read_float(const format_reader& reader, const std::uint8_t* line, std::int32_t x) noexcept
{
    switch (reader.kind) {
    case reader_kind::float32: {
        float v;
        // Copied rather than read through a float pointer, since the line need not be aligned for
        // floats.
        std::memcpy(&v, line + std::size_t(x) * 4, 4);
        return v;
    }
    case reader_kind::pwl1: return img_filter::pwl_decode_12p(line, x);
    case reader_kind::pwl2: return img_filter::pwl_decode_u16(line, x);
    case reader_kind::pwl3: return img_filter::pwl_decode_u16_hi12(line, x);
    default: return 0;
    }
}

// Cell positions in the order top-left, top-right, bottom-left, bottom-right.
struct cell_order {
    int r, g0, b, g1;
};

// g0 is the green of the top row and g1 that of the bottom row, whatever the pattern.
cell_order order_of(int pattern) noexcept
{
    switch (pattern & 3) {
    case 0: return {3, 1, 0, 2}; // B G / G R
    case 1: return {2, 0, 1, 3}; // G B / R G
    case 2: return {1, 0, 2, 3}; // G R / B G
    default: return {0, 1, 3, 2}; // R G / G B
    }
}

// The pattern seen from (x, y): an odd row swaps the rows, an odd column the columns.
int pattern_at(int pattern, std::int32_t x, std::int32_t y) noexcept
{
    // This rests on the pattern numbers: bit 1 tells the rows apart and bit 0 the columns. RGGB
    // (3) seen from an odd column and an even row becomes 3 ^ 1 = 2, GRBG.
    return pattern ^ ((y & 1) != 0 ? 2 : 0) ^ ((x & 1) != 0 ? 1 : 0);
}

template <typename T>
struct cell {
    T v[4];
};

// Touches columns x and x + 1 of both lines, so the caller must keep x + 1 within the readable
// columns.
template <typename T, typename Read>
cell<T> read_cell(const std::uint8_t* l0, const std::uint8_t* l1, std::int32_t x, Read read) noexcept
{
    return {{read(l0, x), read(l0, x + 1), read(l1, x), read(l1, x + 1)}};
}

// Adds the sample at (x, y) and passes on the buffer's answer; false ends the sampling. The buffer
// must already be set to float or integer for this format, since that choice selects the read
// function here.
bool push_cell(sample_buffer& samples, const img::img_descriptor& image, const format_reader& reader, std::int32_t x,
               std::int32_t y) noexcept
{
    const std::uint8_t* l0 = line_at(image, y);
    if (reader.kind == reader_kind::bgr3 || reader.kind == reader_kind::bgr4) {
        const std::uint8_t* p = l0 + std::size_t(x) * (reader.kind == reader_kind::bgr3 ? 3 : 4);
        // The pixel's one green fills both green places, so the sample has the same form as one
        // from a Bayer cell.
        return samples.push(int_sample{p[2], p[1], p[0], p[1]});
    }
    const std::uint8_t* l1 = line_at(image, y + 1);
    const cell_order o = order_of(pattern_at(reader.pattern, x, y));
    if (samples.is_float()) {
        const auto c = read_cell<float>(l0, l1, x, [&](const std::uint8_t* l, std::int32_t i) { return read_float(reader, l, i); });
        // A float sample has a single green, the mean of the cell's two.
        return samples.push(float_sample{c.v[o.r], (c.v[o.g0] + c.v[o.g1]) * 0.5f, c.v[o.b]});
    }
    const auto c = read_cell<std::uint8_t>(l0, l1, x, [&](const std::uint8_t* l, std::int32_t i) { return read8(reader, l, i); });
    return samples.push(int_sample{c.v[o.r], c.v[o.g0], c.v[o.b], c.v[o.g1]});
}

bool measurable(const img::img_descriptor& image) noexcept
{
    return image.width > 3 && image.height > 3 && image.planes[0].data != nullptr;
}

} // namespace

sample_grid grid_of(std::int32_t width, std::int32_t height) noexcept
{
    // A 1920 x 1080 frame gets steps of 46 and 34, which makes 41 x 31 = 1271 Bayer cells. The
    // lower limit of 1 keeps the loops over a small frame moving.
    return {std::max(width / 41, 1), std::max(height / 31, 1)};
}

bool is_sampleable(img::fourcc_t fourcc) noexcept
{
    return reader_of(fourcc).kind != reader_kind::none;
}

bool gives_float_samples(img::fourcc_t fourcc) noexcept
{
    switch (reader_of(fourcc).kind) {
    case reader_kind::float32: case reader_kind::pwl1: case reader_kind::pwl2: case reader_kind::pwl3:
        return true;
    default:
        return false;
    }
}

bool auto_sample_by_img(const img::img_descriptor& image, sample_buffer& samples) noexcept
{
    img_pipe::profile_scope section("auto_sample_by_img");
    const format_reader reader = reader_of(image.fourcc);
    // Cleared before the checks, so a refused frame leaves an empty buffer rather than the samples
    // of the frame before.
    samples.clear(gives_float_samples(image.fourcc));
    if (reader.kind == reader_kind::none || !measurable(image))
        return false;
    const bool single_pixel = reader.kind == reader_kind::bgr3 || reader.kind == reader_kind::bgr4;
    // A Bayer cell also needs the row below it, so its last start is one row earlier than that of
    // a BGR pixel.
    const std::int32_t row_end = single_pixel ? image.height : image.height - 1;
    // A "PWL1" line of odd width ends inside its last 3-byte group.
    const std::int32_t readable =
        reader.kind == reader_kind::pwl1 ? image.width / 2 * 2 : readable_columns(reader.packing, image.width);
    // Keeps x + 1 readable as well: with 1928 readable columns x stays below 1927.
    const std::int32_t column_end = std::min(image.width - 1, readable - 1);
    const sample_grid grid = grid_of(image.width, image.height);
    for (std::int32_t y = grid.step_y; y < row_end; y += grid.step_y) {
        for (std::int32_t x = grid.step_x; x < column_end; x += grid.step_x) {
            // Small frames can fill the buffer: 81 x 61 has steps of 1 and 79 x 59 = 4661 Bayer
            // cells, more than the 4500 integer samples auto_state has room for. What was taken
            // until then still counts.
            if (!push_cell(samples, image, reader, x, y))
                return samples.count() > 0;
        }
    }
    return samples.count() > 0;
}

mono_brightness measure_mono_brightness(const img::img_descriptor& image) noexcept
{
    if (!img::get_fcc_info(image.fourcc).is_mono || !measurable(image))
        return {};
    format_reader reader;
    if (image.fourcc == Y800) {
        reader.kind = reader_kind::byte8;
    } else if (image.fourcc == Y16) {
        reader.kind = reader_kind::word16_hi;
    } else {
        const img::packed_bayer_info packed = img::get_packed_bayer_info(image.fourcc);
        // A mono format without a reader here reports middle brightness and no clipping, unlike
        // the (-1, -1) of a frame that cannot be measured.
        if (packed.kind == img::packing_kind::other || !packed.mono)
            return {0.5f, 0.0f};
        reader = {reader_kind::packed, packed.kind, 3};
    }
    const sample_grid grid = grid_of(image.width, image.height);
    // Single pixels need no right or lower neighbour, so the last readable column and the last row
    // may be used too.
    const std::int32_t column_end = readable_columns(reader.packing, image.width);
    std::uint64_t sum = 0;
    std::uint64_t clipped = 0;
    std::uint64_t n = 0;
    for (std::int32_t y = grid.step_y; y < image.height; y += grid.step_y) {
        const std::uint8_t* line = line_at(image, y);
        for (std::int32_t x = grid.step_x; x < column_end; x += grid.step_x) {
            const std::uint8_t v = read8(reader, line, x);
            sum += v;
            clipped += v > 239 ? 1 : 0;
            ++n;
        }
    }
    if (n == 0)
        return {};
    return {static_cast<float>(double(sum) / 255.0 / double(n)), static_cast<float>(double(clipped) / double(n))};
}

} // namespace auto_alg

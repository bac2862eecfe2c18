/*
 * Turns raw frames of 2x2 polarizer cells into angle, degree and intensity codes, and derives
 * viewable images. The lookups map formats to plain functions, which run the split or accumulate
 * template or a visualisation loop; each of these starts with its *_fits check and writes nothing
 * when that fails. A split reads one cell at a time, takes 8-bit codes from the shared tables and
 * 16-bit codes from the formulas, and stores them through put_cell. The tables are filled by the
 * helpers that pol_codes8 calls, so both give equal codes.
 */
#include "image_pipeline/kernels/polarization.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {

using namespace img::fcc;
using namespace polarization_detail;
using portable::load_sample;
using portable::store_sample;

namespace {

using portable::line_of;

constexpr double k_pi = 3.14159265358979323846;

// For 8-bit samples x and y lie in -255..255 and s in 0..510, which the table sizes rely on. y is
// not bounded by s, since s leaves out the 45 and 135 samples.
struct cell_sums {
    int x, y, s;
};

cell_sums sums(int i90, int i45, int i135, int i0)
{
    return {i0 - i90, i45 - i135, i0 + i90};
}

// v must be at least -0.5, since a negative result has no defined conversion to unsigned. Halves
// go up: 2.5 gives 3.
std::uint32_t round_half_up(double v)
{
    return static_cast<std::uint32_t>(std::floor(v + 0.5));
}

// Maps -pi..pi onto 0..255 with a scale of 128 / pi. From pi - pi / 128 up the code is held at
// 255, because close to pi the formula rounds to 256, which would wrap to 0 in a byte. For x = 0,
// y = 100 theta is pi / 2 and the code 192; x = y = 0 gives 128.
std::uint32_t angle8(int x, int y)
{
    const double theta = std::atan2(double(y), double(x));
    return theta >= 3.117048960983623 ? 255 : round_half_up(40.74366543152521 * theta + 128.0);
}

// The factor is 1 / sqrt(2), so the largest case, x = y = 255 with a root of 360.6, gives 255 and
// still fits a byte.
std::uint32_t magnitude8(int x, int y)
{
    const std::int64_t sq = std::int64_t{x} * x + std::int64_t{y} * y;
    return round_half_up(std::sqrt(double(sq)) * 0.7071067811865475);
}

// The ratio can pass 255: i0 = i90 = 50, i45 = 200 and i135 = 0 give m = 141 and s = 100, and 255
// * 141 / 100 = 359 is clamped to 255.
std::uint32_t degree8(std::uint32_t m, int s)
{
    if (s <= 0)
        return 0;
    const std::uint32_t d = 255 * m / std::uint32_t(s);
    return d > 255 ? 255 : d;
}

// Holds int for either sample type, so that differences can go negative.
template <typename Sample>
struct cell {
    int i90, i45, i135, i0;
};

template <typename Sample>
cell<Sample> read_cell(const std::uint8_t* top, const std::uint8_t* bottom, int c)
{
    return {load_sample<Sample>(top, 2 * c), load_sample<Sample>(top, 2 * c + 1),
            load_sample<Sample>(bottom, 2 * c), load_sample<Sample>(bottom, 2 * c + 1)};
}

bool fits(std::int64_t pitch, std::int64_t need)
{
    return pitch >= need;
}

template <typename Sample>
void split(const img::img_descriptor& dst, const img::img_descriptor& src, split_kind kind)
{
    constexpr int bytes = sizeof(Sample);
    if (!split_fits(dst, src, kind, bytes))
        return;
    // Only 8-bit coded output needs the tables; packed and 16-bit splits do not trigger their
    // construction.
    const pol_tables* tables = bytes == 1 && kind != split_kind::packed ? &pol_tables::ensure() : nullptr;
    for (int r = 0; r < src.height / 2; ++r) {
        const std::uint8_t* top = line_of(src.planes[0], 2 * r);
        const std::uint8_t* bottom = line_of(src.planes[0], 2 * r + 1);
        for (int c = 0; c < src.width / 2; ++c) {
            const auto v = read_cell<Sample>(top, bottom, c);
            if (kind == split_kind::packed) {
                if constexpr (bytes == 1)
                    put_cell8(dst, kind, src.height / 2, r, c, Sample(v.i0), Sample(v.i45), Sample(v.i90), Sample(v.i135));
                else
                    put_cell16(dst, kind, src.height / 2, r, c, Sample(v.i0), Sample(v.i45), Sample(v.i90), Sample(v.i135));
                continue;
            }
            if constexpr (bytes == 1) {
                const cell_sums q = sums(v.i90, v.i45, v.i135, v.i0);
                // Adding 256 moves -255..255 to the indices 1..511; q.s is at most 510, inside the
                // 512 rows of degree_ratio.
                const std::uint8_t* am = tables->angle_magnitude[q.x + 256][q.y + 256];
                // Intensity is half the sum, rounded up: a sum of 5 gives 3 and the largest, 510,
                // gives 255.
                put_cell8(dst, kind, src.height / 2, r, c, am[0], tables->degree_ratio[q.s][am[1]], std::uint8_t((q.s + 1) >> 1), 0);
            } else {
                const pol_codes p = pol_codes16(v.i90, v.i45, v.i135, v.i0);
                put_cell16(dst, kind, src.height / 2, r, c, std::uint16_t(p.angle), std::uint16_t(p.degree),
                           std::uint16_t(p.intensity), 0);
            }
        }
    }
}

// The loop size comes from angle, so degree and intensity must hold at least as many lines. Both
// carry four samples per pixel, of which the first three are written in reverse order and the
// fourth is not read.
template <typename Sample>
void accumulate(const img::img_descriptor& dst, const img::img_descriptor& angle, const img::img_descriptor& degree,
                const img::img_descriptor& intensity)
{
    if (!accu_fits(dst, angle, degree, intensity, sizeof(Sample)))
        return;
    for (int y = 0; y < angle.height; ++y) {
        const std::uint8_t* a = line_of(angle.planes[0], y);
        const std::uint8_t* d = line_of(degree.planes[0], y);
        const std::uint8_t* i = line_of(intensity.planes[0], y);
        std::uint8_t* out = line_of(dst.planes[0], y);
        for (int x = 0; x < angle.width; ++x) {
            const Sample px[8] = {load_sample<Sample>(a, x),         load_sample<Sample>(d, 4 * x + 2),
                                  load_sample<Sample>(d, 4 * x + 1), load_sample<Sample>(d, 4 * x),
                                  load_sample<Sample>(i, 4 * x + 2), load_sample<Sample>(i, 4 * x + 1),
                                  load_sample<Sample>(i, 4 * x),     Sample(0)};
            for (int k = 0; k < 8; ++k)
                store_sample(out, 8 * x + k, px[k]);
        }
    }
}

} // namespace

pol_codes pol_codes8(int i90, int i45, int i135, int i0) noexcept
{
    const cell_sums q = sums(i90, i45, i135, i0);
    const std::uint32_t m = magnitude8(q.x, q.y);
    return {angle8(q.x, q.y), degree8(m, q.s), std::uint32_t((q.s + 1) >> 1)};
}

pol_codes pol_codes16(int i90, int i45, int i135, int i0) noexcept
{
    const cell_sums q = sums(i90, i45, i135, i0);
    const double theta = std::atan2(double(q.y), double(q.x));
    // The scale is 32768 / pi. Holding 65535 near pi keeps the code from reaching 65536, which the
    // 16-bit cast in split would turn into 0.
    const std::uint32_t a = theta >= k_pi - k_pi / 32768 ? 65535 : round_half_up(10430.378350470453 * theta + 32768.0);
    std::uint32_t d = 0;
    if (q.s > 0) {
        // The square of 65535 already overflows int, hence the 64-bit products.
        const std::int64_t sq = std::int64_t{q.x} * q.x + std::int64_t{q.y} * q.y;
        // The constant is 65535 / sqrt(2). Even y = 65535 with s = 1 gives about 3.04e9, which
        // fits 32 bits unsigned, so the clamp below sees the true value.
        const std::uint32_t v = round_half_up(std::sqrt(double(sq)) * 46340.24290506039 / q.s);
        d = v > 65535 ? 65535 : v;
    }
    return {a, d, std::uint32_t((q.s + 1) >> 1)};
}

// As the function is noexcept, a failed allocation ends the process instead of reaching the
// caller.
const pol_tables& pol_tables::ensure() noexcept
{
    // A function-local static: one build, also under concurrent first calls;
    // freed when the process ends.
    static const std::unique_ptr<pol_tables> tables = [] {
        // The struct takes 640 KiB, too much for many stacks. make_unique zeroes it, so the
        // entries at index 0 of the difference axes, which the loops skip, are defined.
        auto t = std::make_unique<pol_tables>();
        for (int x = -255; x <= 255; ++x)
            for (int y = -255; y <= 255; ++y) {
                t->angle_magnitude[x + 256][y + 256][0] = std::uint8_t(angle8(x, y));
                t->angle_magnitude[x + 256][y + 256][1] = std::uint8_t(magnitude8(x, y));
            }
        for (int s = 0; s < 512; ++s)
            for (int m = 0; m < 256; ++m)
                t->degree_ratio[s][m] = std::uint8_t(degree8(std::uint32_t(m), s));
        return t;
    }();
    return *tables;
}

namespace polarization_detail {

bool split_fits(const img::img_descriptor& dst, const img::img_descriptor& src, split_kind kind,
                int sample_bytes) noexcept
{
    const std::int64_t w = src.width, h = src.height;
    if (w < 1 || h < 1 || w % 2 || h % 2 || !fits(src.planes[0].pitch, w * sample_bytes))
        return false;
    const std::int64_t pitch = dst.planes[0].pitch;
    // Planar lines hold one sample per cell in four stacked planes; the other kinds hold four
    // samples per cell on h / 2 lines. A 640x480 8-bit source without padding needs 320 * 960 or
    // 1280 * 240 bytes, 307200 either way.
    const std::int64_t line = kind == split_kind::adp ? (w / 2) * sample_bytes : (w / 2) * 4 * sample_bytes;
    const std::int64_t lines = kind == split_kind::adp ? 4 * (h / 2) : h / 2;
    // The last line needs room for its samples only, not for a full pitch.
    return fits(pitch, line) && std::int64_t{dst.buffer_size} >= line + pitch * (lines - 1);
}

bool min_fits(const img::img_descriptor& dst, const img::img_descriptor& src) noexcept
{
    const std::int64_t w = src.width, h = src.height, pitch = dst.planes[0].pitch;
    return w >= 1 && h >= 1 && w % 2 == 0 && h % 2 == 0 && fits(src.planes[0].pitch, w) && fits(pitch, w / 2) &&
           std::int64_t{dst.buffer_size} >= w / 2 + pitch * (h / 2 - 1);
}

bool unpolarized_fits(const img::img_descriptor& dst, const img::img_descriptor& src) noexcept
{
    // The lookup serves raw sources for the other views; read four bytes per
    // pixel, a raw line would be overrun, and its last line the buffer.
    if (src.fourcc == P180 || src.fourcc == P280)
        return false;
    // Each four-byte source pixel becomes one byte and nothing is halved, so odd sizes are
    // accepted.
    const std::int64_t w = src.width, h = src.height, pitch = dst.planes[0].pitch;
    return w >= 1 && h >= 1 && fits(src.planes[0].pitch, 4 * w) && fits(pitch, w) &&
           std::int64_t{dst.buffer_size} >= w + pitch * (h - 1);
}

bool accu_fits(const img::img_descriptor& dst, const img::img_descriptor& angle, const img::img_descriptor& degree,
               const img::img_descriptor& intensity, int sample_bytes) noexcept
{
    const std::int64_t w = angle.width, h = angle.height, s = sample_bytes, pitch = dst.planes[0].pitch;
    return w >= 1 && h >= 1 && fits(angle.planes[0].pitch, w * s) && fits(pitch, 8 * w * s) &&
           std::int64_t{dst.buffer_size} >= 8 * w * s + pitch * (h - 1) && fits(degree.planes[0].pitch, 4 * w * s) &&
           fits(intensity.planes[0].pitch, 4 * w * s);
}

// plane_lines matters for adp alone; the interleaved kinds ignore it, so pol_vis_hue8 can pass 0.
template <typename Sample>
void put_cell(const img::img_descriptor& dst, split_kind kind, int plane_lines, int r, int c, const Sample (&v)[4]) noexcept
{
    const img::img_plane& p = dst.planes[0];
    if (kind != split_kind::adp) {
        for (int k = 0; k < 4; ++k)
            store_sample(line_of(p, r), 4 * c + k, v[k]);
        return;
    }
    // Four planes, each of height / 2 lines, one after the other.
    for (int k = 0; k < 4; ++k)
        store_sample(line_of(p, std::int64_t{k} * plane_lines + r), c, v[k]);
}

void put_cell8(const img::img_descriptor& dst, split_kind kind, int plane_lines, int r, int c, std::uint8_t a, std::uint8_t b,
               std::uint8_t i, std::uint8_t z) noexcept
{
    const std::uint8_t v[4] = {a, b, i, z};
    put_cell(dst, kind, plane_lines, r, c, v);
}

void put_cell16(const img::img_descriptor& dst, split_kind kind, int plane_lines, int r, int c, std::uint16_t a, std::uint16_t b,
                std::uint16_t i, std::uint16_t z) noexcept
{
    const std::uint16_t v[4] = {a, b, i, z};
    put_cell(dst, kind, plane_lines, r, c, v);
}

} // namespace polarization_detail

// The destination must be half the source size. An odd source size passes with its rounded-down
// half and is turned away later by split_fits.
conversion_kernel c_polarization_split_lookup(const img::img_type& dst, const img::img_type& src)
{
    if (src.width < 2 || src.height < 2 || dst.width != src.width / 2 || dst.height != src.height / 2)
        return nullptr;
    struct route {
        img::fourcc_t src, dst;
        conversion_kernel kernel;
    };
    // P280 has no ADI1 route and P216 no ADI2 route, so those pairs end in a null result.
    static constexpr route routes[] = {
        {P180, ADI1, pol_split_adi8},      {P180, ADp1, pol_split_adp8},  {P180, PPM1, pol_split_packed8},
        {P280, ADp1, pol_split_adp8},      {P280, PPB1, pol_split_packed8}, {P116, ADI2, pol_split_adi16},
        {P116, ADp2, pol_split_adp16},     {P116, PPM2, pol_split_packed16}, {P216, ADp2, pol_split_adp16},
        {P216, PPB2, pol_split_packed16},
    };
    for (const auto& r : routes)
        if (r.src == src.fourcc && r.dst == dst.fourcc)
            return r.kernel;
    return nullptr;
}

// The SSE4.1 lookup compares the addresses of this and the other split entry points to choose its
// own kernel, so they must stay distinct functions.
void pol_split_packed8(img::img_descriptor dst, img::img_descriptor src)
{
    split<std::uint8_t>(dst, src, split_kind::packed);
}

void pol_split_packed16(img::img_descriptor dst, img::img_descriptor src)
{
    split<std::uint16_t>(dst, src, split_kind::packed);
}

void pol_split_adi8(img::img_descriptor dst, img::img_descriptor src)
{
    split<std::uint8_t>(dst, src, split_kind::adi);
}

void pol_split_adp8(img::img_descriptor dst, img::img_descriptor src)
{
    split<std::uint8_t>(dst, src, split_kind::adp);
}

void pol_split_adi16(img::img_descriptor dst, img::img_descriptor src)
{
    split<std::uint16_t>(dst, src, split_kind::adi);
}

void pol_split_adp16(img::img_descriptor dst, img::img_descriptor src)
{
    split<std::uint16_t>(dst, src, split_kind::adp);
}

// Neither the destination type nor the mode is considered here; the returned kernel picks the mode
// on each call.
transform_kernel c_pol_visualization_lookup(img::img_type, img::img_type src)
{
    const bool served = src.fourcc == P180 || src.fourcc == ADI1 || src.fourcc == P280 || src.fourcc == ADC1;
    return served ? pol_visualization_kernel : nullptr;
}

void pol_visualization_kernel(const img::img_descriptor& dst, const img::img_descriptor& src,
                              const transform::transform_params& params)
{
    switch (params.polarization_mode) {
    case 2: pol_vis_hue8(dst, src); break;
    case 3: pol_vis_min8(dst, src); break;
    case 4: pol_vis_unpolarized8(dst, src); break;
    default: break;
    }
}

// Lays pixels out like an ADI split, with intensity fixed at 255. Codes come from the formulas, so
// this path does not build the tables.
void pol_vis_hue8(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    if (!split_fits(dst, src, split_kind::adi, 1))
        return;
    for (int r = 0; r < src.height / 2; ++r) {
        const std::uint8_t* top = line_of(src.planes[0], 2 * r);
        const std::uint8_t* bottom = line_of(src.planes[0], 2 * r + 1);
        for (int c = 0; c < src.width / 2; ++c) {
            const auto v = read_cell<std::uint8_t>(top, bottom, c);
            const pol_codes p = pol_codes8(v.i90, v.i45, v.i135, v.i0);
            put_cell8(dst, split_kind::adi, 0, r, c, std::uint8_t(p.angle), std::uint8_t(p.degree), 255, 0);
        }
    }
}

void pol_vis_min8(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    if (!min_fits(dst, src))
        return;
    for (int r = 0; r < src.height / 2; ++r) {
        const std::uint8_t* top = line_of(src.planes[0], 2 * r);
        const std::uint8_t* bottom = line_of(src.planes[0], 2 * r + 1);
        std::uint8_t* out = line_of(dst.planes[0], r);
        for (int c = 0; c < src.width / 2; ++c)
            out[c] = std::min({top[2 * c], top[2 * c + 1], bottom[2 * c], bottom[2 * c + 1]});
    }
}

void pol_vis_unpolarized8(const img::img_descriptor& dst, const img::img_descriptor& src)
{
    if (!unpolarized_fits(dst, src))
        return;
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* in = line_of(src.planes[0], y);
        std::uint8_t* out = line_of(dst.planes[0], y);
        for (int x = 0; x < src.width; ++x) {
            const unsigned d = in[4 * x + 1], i = in[4 * x + 2];
            // Removes the polarized share i * d / 255, rounded down: i = 200 and d = 51 give 200 -
            // 40 = 160. As d is at most 255, the difference cannot go below zero.
            out[x] = std::uint8_t(i - i * d / 255);
        }
    }
}

pol_accu_kernel c_pol_accu_adi_rgb_lookup(img::img_type dst)
{
    return dst.fourcc == ADC1 ? pol_accu_adc8 : dst.fourcc == ADC2 ? pol_accu_adc16 : nullptr;
}

void pol_accu_adc8(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                   img::img_descriptor intensity)
{
    accumulate<std::uint8_t>(dst, angle, degree, intensity);
}

void pol_accu_adc16(img::img_descriptor dst, img::img_descriptor angle, img::img_descriptor degree,
                    img::img_descriptor intensity)
{
    accumulate<std::uint16_t>(dst, angle, degree, intensity);
}

} // namespace img_filter

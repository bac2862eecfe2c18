/*
 * Turns 12-bit companded codes into linear values through one shared 4096-entry table, so the
 * curve is evaluated once per code and not per pixel. Small readers unpack a code from a line and
 * are template arguments of the image loops, which either store the table's floats, optionally
 * times a white-balance gain, or fetch bytes from tables built beforehand by pwl_lut::update. Gain
 * and white balance are baked into those byte tables, so update has to run before the 8-bit
 * kernels whenever either changes. The lookup functions compare sizes and formats and pick a
 * kernel; the loops themselves check neither. A separate loop scales float images to bytes.
 */
#include "image_pipeline/kernels/pwl_float.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {

using namespace img::fcc;
using portable::load_sample;

namespace {

using portable::line_of;

// A row applies from its x up to the next row's x, so x must rise from row to row for the upward
// search in pwl_decode. The last row only marks the end of the curve: its m of 0 is never used as
// a divisor.
struct knee {
    std::uint32_t y, x, m;
};

// Linear output on a 24-bit scale, input code above the pedestal, and the
// divisor of the segment starting at the row (2^24 / slope).
constexpr knee k_knees[10] = {
    {0, 0, 16777216},       {384, 384, 5592405},     {1600, 789, 1864135},   {3700, 1022, 211317},
    {24000, 1278, 105658},  {73000, 1586, 52829},    {212312, 2019, 5145},   {1500000, 2415, 2572},
    {5000000, 2951, 1286},  {16777215, 3854, 0},
};

constexpr std::uint32_t k_pedestal = 240;
// This is 1 - 2^-24, the float just below 1, which keeps the top codes inside the half-open range
// [0, 1).
constexpr float k_largest_below_one = 0.99999994f;

// Two samples share three bytes: the high eight bits of each, then a byte with the low nibble of
// the even sample in its low half and that of the odd sample in its high half. Bytes 0x12, 0x34,
// 0x56 give 0x126 and 0x345.
std::uint32_t code_pwl1(const std::uint8_t* line, int x)
{
    const std::uint8_t* group = line + std::size_t(x / 2) * 3;
    return x & 1 ? std::uint32_t(group[1]) << 4 | group[2] >> 4 : std::uint32_t(group[0]) << 4 | (group[2] & 0xF);
}

// Codes are masked to the tables' 12 bits: a PWL2 word with stray high bits
// must not index past them.
std::uint32_t code_pwl2(const std::uint8_t* line, int x)
{
    return load_sample<std::uint16_t>(line, x) & 0xFFFu;
}

// The shift alone keeps the result within 0 to 4095, so no mask is needed: 0xABC7 gives 0xABC.
std::uint32_t code_pwl3(const std::uint8_t* line, int x)
{
    return load_sample<std::uint16_t>(line, x) >> 4;
}

using code_reader = std::uint32_t (*)(const std::uint8_t*, int);

// Overload for a whole image that uses its first plane. The offset is computed in 64 bits so that
// rows times pitch cannot overflow an int.
std::uint8_t* line_of(const img::img_descriptor& image, int y)
{
    return image.planes[0].data + std::int64_t{y} * image.planes[0].pitch;
}

// Channel of a sample in the order red, green on red rows, blue, green on
// blue rows (all PWL formats are RGGB).
int channel_of(int x, int y)
{
    static constexpr int channels[2][2] = {{0, 1}, {3, 2}};
    return channels[y & 1][x & 1];
}

// The bounds come from src, so dst must be at least as large. Without gains the table value is
// stored unchanged and stays below 1; with gains the product is capped and can reach exactly 1.0.
template <code_reader Code>
void to_float(const img::img_descriptor& dst, const img::img_descriptor& src, const float* gains)
{
    const float* table = pwl_float_table();
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* in = line_of(src.planes[0], y);
        std::uint8_t* out = line_of(dst, y);
        for (int x = 0; x < src.width; ++x) {
            float v = table[Code(in, x)];
            if (gains)
                v = std::min(v * gains[channel_of(x, y)], 1.0f);
            portable::store_sample(out, x, v);
        }
    }
}

template <code_reader Code>
void to_float_wb(const img::img_descriptor& dst, const img::img_descriptor& src,
                 const transform::transform_params& params)
{
    to_float<Code>(dst, src, params.white_balance_enable ? params.white_balance_gains : nullptr);
}

template <code_reader Code>
void to_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
               const transform::transform_params& params)
{
    // White balance is not read from params here because the tables already contain it, one table
    // per channel_of index.
    const pwl_lut* lut = params.pwl_lut;
    if (!lut)
        return;
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* in = line_of(src.planes[0], y);
        std::uint8_t* out = line_of(dst, y);
        for (int x = 0; x < src.width; ++x)
            out[x] = lut->tables[channel_of(x, y)][Code(in, x)];
    }
}

float clamp_gain(float g)
{
    g = g > 4.0f ? 4.0f : g;
    return g >= 0.0f ? g : 0.0f; // also turns NaN into 0
}

// Both limits are tested before the cast because converting an out-of-range float to an integer is
// undefined. The negated test also sends NaN to 0.
std::uint8_t to_byte(float v)
{
    if (!(v > 0.0f))
        return 0;
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

} // namespace

float pwl_decode(std::uint32_t code) noexcept
{
    code &= 0xFFFu;
    const std::uint32_t a = code > k_pedestal ? code - k_pedestal : 0;
    // Codes 4094 and 4095 lie 3854 and 3855 above the pedestal and end here. This return also
    // guarantees that the search below stops at row 8 at the latest.
    if (a >= k_knees[9].x)
        return k_largest_below_one;
    int k = 0;
    while (a >= k_knees[k + 1].x)
        ++k;
    // The shift needs 64 bits, since an offset of 256 or more would overflow 32. Code 1000 is 760
    // above the pedestal and falls in row 1: 384 + (376 << 24) / 5592405 = 384 + 1128 = 1512. The
    // sum stays below 2^24, so the conversion to float and the scaling by 2^-24 are exact.
    const std::uint64_t linear =
        k_knees[k].y + (std::uint64_t{a - k_knees[k].x} << 24) / k_knees[k].m;
    return static_cast<float>(linear) * 0x1p-24f;
}

const float* pwl_float_table() noexcept
{
    // A function-local static: built exactly once, also when the first
    // calls arrive on several threads at once.
    static const std::array<float, 4096> table = [] {
        std::array<float, 4096> t{};
        for (std::uint32_t c = 0; c < t.size(); ++c)
            t[c] = pwl_decode(c);
        return t;
    }();
    return table.data();
}

float pwl_decode_u16(const std::uint8_t* line, std::int32_t index) noexcept
{
    return pwl_float_table()[code_pwl2(line, index)];
}

float pwl_decode_12p(const std::uint8_t* line, std::int32_t index) noexcept
{
    return pwl_float_table()[code_pwl1(line, index)];
}

float pwl_decode_u16_hi12(const std::uint8_t* line, std::int32_t index) noexcept
{
    return pwl_float_table()[code_pwl3(line, index)];
}

void pwl_lut::update(pwl_lut& lut, const float& gain_db, const pwl_white_balance& white_balance) noexcept
{
    float gains[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    if (white_balance.enable)
        for (int k = 0; k < 4; ++k)
            gains[k] = clamp_gain(white_balance.gains[k]);
    const bool enable = white_balance.enable != 0;
    // The comparison uses effective gains, so editing the gains while the flag is clear does not
    // trigger a rebuild. The initial gain of -1 can never come out of clamp_gain, hence a fresh
    // object always gets past this test.
    if (gain_db == lut.gain_db && enable == (lut.white_balance_enable != 0) &&
        std::memcmp(gains, lut.gains, sizeof gains) == 0)
        return;
    // 2.3025851 is ln 10, so this is 10^(dB / 20): 20 dB gives a factor of 10, 6 dB about 2.
    const float factor = std::exp(gain_db * 0.05f * 2.3025851f);
    const float* table = pwl_float_table();
    for (int k = 0; k < 4; ++k) {
        const float scale = gains[k] * 255.0f * factor;
        // Adding 0.5 before floor rounds halves up: a linear value of 0.5 with unit gains and 0 dB
        // becomes 127.5, then 128.
        for (int c = 0; c < 4096; ++c)
            lut.tables[k][c] = to_byte(std::floor(table[c] * scale + 0.5f));
    }
    // The key is stored along with the tables it describes; the next call relies on it to decide
    // whether they are still valid.
    lut.white_balance_enable = enable ? 1 : 0;
    std::memcpy(lut.gains, gains, sizeof gains);
    lut.gain_db = gain_db;
}

namespace {

// Equal sizes; a "PWL1" line of odd width ends inside its last 3-byte
// group, whose low-nibble byte the last sample needs.
bool pwl_sizes_fit(const img::img_type& dst, const img::img_type& src)
{
    return dst.width == src.width && dst.height == src.height && (src.fourcc != PWL1 || src.width % 2 == 0);
}

} // namespace

// Null means no kernel fits. The kernels returned here take params and can apply white balance,
// unlike those in c_pwl_float_kernels.
transform_kernel c_pwl_to_float_lookup(const img::img_type& dst, const img::img_type& src)
{
    if (!pwl_sizes_fit(dst, src) || dst.fourcc != RGf0)
        return nullptr;
    switch (src.fourcc) {
    case PWL1: return pwl1_to_float_wb;
    case PWL2: return pwl2_to_float_wb;
    case PWL3: return pwl3_to_float_wb;
    default: return nullptr;
    }
}

transform_kernel c_pwl_to_bayer8_lookup(const img::img_type& dst, const img::img_type& src)
{
    if (!pwl_sizes_fit(dst, src) || dst.fourcc != RGGB)
        return nullptr;
    switch (src.fourcc) {
    case PWL1: return pwl1_to_bayer8;
    case PWL2: return pwl2_to_bayer8;
    case PWL3: return pwl3_to_bayer8;
    default: return nullptr;
    }
}

void pwl1_to_float_wb(const img::img_descriptor& dst, const img::img_descriptor& src,
                      const transform::transform_params& params)
{
    to_float_wb<code_pwl1>(dst, src, params);
}

void pwl2_to_float_wb(const img::img_descriptor& dst, const img::img_descriptor& src,
                      const transform::transform_params& params)
{
    to_float_wb<code_pwl2>(dst, src, params);
}

void pwl3_to_float_wb(const img::img_descriptor& dst, const img::img_descriptor& src,
                      const transform::transform_params& params)
{
    to_float_wb<code_pwl3>(dst, src, params);
}

void pwl1_to_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                    const transform::transform_params& params)
{
    to_bayer8<code_pwl1>(dst, src, params);
}

void pwl2_to_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                    const transform::transform_params& params)
{
    to_bayer8<code_pwl2>(dst, src, params);
}

void pwl3_to_bayer8(const img::img_descriptor& dst, const img::img_descriptor& src,
                    const transform::transform_params& params)
{
    to_bayer8<code_pwl3>(dst, src, params);
}

void pwl1_to_float(img::img_descriptor dst, img::img_descriptor src)
{
    to_float<code_pwl1>(dst, src, nullptr);
}

void pwl2_to_float(img::img_descriptor dst, img::img_descriptor src)
{
    to_float<code_pwl2>(dst, src, nullptr);
}

void pwl3_to_float(img::img_descriptor dst, img::img_descriptor src)
{
    to_float<code_pwl3>(dst, src, nullptr);
}

// The descriptor array is static so that the returned list stays usable after the call.
conversion_kernel_list c_pwl_float_kernels()
{
    static constexpr conversion_kernel_desc entries[] = {
        {RGf0, PWL2, pwl2_to_float, 1, 1, 1, 1},
        // An odd-width "PWL1" line ends inside its last 3-byte group, whose
        // low-nibble byte the last sample needs: even widths only.
        {RGf0, PWL1, pwl1_to_float, 1, 1, 2, 1},
        {RGf0, PWL3, pwl3_to_float, 1, 1, 1, 1},
    };
    return {entries, std::size(entries)};
}

namespace pwl_float_detail {

bool float_pair_fits(img::img_type dst, img::img_type src) noexcept
{
    if (dst.width != src.width || dst.height != src.height)
        return false;
    // Each pair is source first, destination second, the reverse of the parameter order. The
    // SSE4.1 lookup uses this same check, so both accept the same pairs.
    static constexpr img::fourcc_t pairs[][2] = {{RGf0, RGGB}, {BGf0, BA81}, {GBf0, GBRG},
                                                 {BAf0, GRBG}, {MONf, Y800}, {RAWf, RAW1}};
    for (const auto& p : pairs)
        if (src.fourcc == p[0] && dst.fourcc == p[1])
            return true;
    return false;
}

float float_to_8bit_factor(float gain_db) noexcept
{
    return std::exp(gain_db * 0.05f * 2.3025851f) * 255.0f;
}

} // namespace pwl_float_detail

transform_kernel c_float_to_8bit_lookup(img::img_type dst, img::img_type src)
{
    return pwl_float_detail::float_pair_fits(dst, src) ? float_to_8bit : nullptr;
}

void float_to_8bit(const img::img_descriptor& dst, const img::img_descriptor& src,
                   const transform::transform_params& params)
{
    const float f = pwl_float_detail::float_to_8bit_factor(params.float_to_8bit_gain);
    for (int y = 0; y < src.height; ++y) {
        const std::uint8_t* in = line_of(src.planes[0], y);
        std::uint8_t* out = line_of(dst, y);
        for (int x = 0; x < src.width; ++x) {
            // Adding 0.5 and truncating rounds halves up for non-negative results: 126.5 becomes
            // 127. The SSE4.1 kernel rounds ties to even and gives 126, so the two can differ by
            // one.
            const float t = load_sample<float>(in, x) * f + 0.5f;
            // NaN and values beyond the 32-bit range give 0.
            const std::int32_t v = t > -2147483648.0f && t < 2147483648.0f ? static_cast<std::int32_t>(t) : 0;
            out[x] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

} // namespace img_filter

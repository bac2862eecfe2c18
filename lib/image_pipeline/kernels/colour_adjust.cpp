/*
 * Scales Bayer samples by a gain for each colour site, applies gain and offset to a mono or luma
 * plane, and mixes two chroma planes, all in place. The lookups map an image's fourcc, and for the
 * SIMD variants also its width, to a kernel or to null. An integer kernel turns the float
 * parameters into fixed-point numbers through adjust_detail, returns early when they are neutral,
 * and then rewrites the image line by line. The SSE4.1 and AVX2 kernels derive their numbers from
 * the same adjust_detail functions, so a change there reaches those variants too.
 */
#include "image_pipeline/kernels/colour_adjust.h"

#include <cmath>

#include "image_pipeline/kernels/bayer_formats.h"
#include "image_pipeline/kernels/sample_io.h"

namespace img_filter {
namespace {

using portable::line_of;

using namespace img::fcc;

using portable::load_sample;
using portable::store_sample;

// Truncates toward zero; values outside the 32-bit range (and not-a-number)
// cannot reach here, the inputs being clamped first.
std::int32_t trunc_int(float v)
{
    return static_cast<std::int32_t>(v);
}

// A value that is not a number counts as zero.
bool is_zero(float v)
{
    // Both comparisons are false for NaN as well as for zero, so the negation covers the two cases
    // at once.
    return !(v > 0 || v < 0);
}

bool is_bayer_float(img::fourcc_t f) { return f == BGf0 || f == GBf0 || f == BAf0 || f == RGf0; }

// max is the largest value of Sample. The largest product, 65535 * 255 = 16711425, fits 32
// unsigned bits, so one body serves both sample sizes.
template <typename Sample>
void whitebalance_int(const img::img_descriptor& image, const inplace_params& params, std::uint32_t max)
{
    if (!params.white_balance_enable)
        return;
    int q[4];
    for (int i = 0; i < 4; ++i)
        q[i] = adjust_detail::gain_byte(params.white_balance_gains[i]);
    // A gain of 64/64 gives back each sample exactly, so four of them leave nothing to do.
    if (q[0] == 64 && q[1] == 64 && q[2] == 64 && q[3] == 64)
        return;
    const auto sites = adjust_detail::bayer_sites(image.fourcc);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        // The line's parity fixes which two of the four gains occur on it; the column's parity
        // then picks between them.
        const std::uint32_t g[2] = {std::uint32_t(q[sites.index[y & 1][0]]), std::uint32_t(q[sites.index[y & 1][1]])};
        for (int x = 0; x < image.width; ++x) {
            // With a gain of 1.5 (96/64), a sample of 100 becomes 9600 >> 6 = 150, while 200
            // becomes 300 and is limited to 255 in an 8-bit image.
            const std::uint32_t v = (std::uint32_t{load_sample<Sample>(line, x)} * g[x & 1]) >> 6;
            store_sample<Sample>(line, x, static_cast<Sample>(v > max ? max : v));
        }
    }
}

// Only plane 0 is touched, which is why the same kernel serves mono images and the luma of planar
// YUV.
template <typename Sample>
void brightness_contrast(const img::img_descriptor& image, const inplace_params& params, bool sixteen_bit)
{
    const auto go = adjust_detail::brightness_contrast_fixed(params, sixteen_bit);
    if (go.unchanged)
        return;
    const std::int32_t max = sixteen_bit ? 65535 : 255;
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        for (int x = 0; x < image.width; ++x) {
            // gain and sample are never negative: the division is a shift
            const std::int32_t v = ((go.gain * std::int32_t{load_sample<Sample>(line, x)}) >> 6) + go.offset;
            // The offset is added after the shift and may take the value out of range either way.
            // Gain 96 and offset -20 turn 200 into 300 - 20 = 280, stored as 255 in 8 bits; a
            // sample of 10 gives 15 - 20 = -5, stored as 0.
            store_sample<Sample>(line, x, static_cast<Sample>(v < 0 ? 0 : (v > max ? max : v)));
        }
    }
}

// Both chroma planes are walked over the full image width and height, so they must have one sample
// per pixel.
template <typename Sample>
void saturation_hue(const img::img_descriptor& image, const inplace_params& params, bool sixteen_bit)
{
    const auto mix = adjust_detail::saturation_hue_fixed(params, sixteen_bit);
    if (mix.unchanged)
        return;
    const std::int64_t max = sixteen_bit ? 65535 : 255;
    // Must match the units in saturation_hue_fixed: the mixing coefficients are in 1/32 for 8-bit
    // samples and 1/64 for 16-bit ones.
    const std::int64_t div = sixteen_bit ? 64 : 32;
    const auto clamp = [max](std::int64_t v) { return static_cast<Sample>(v < 0 ? 0 : (v > max ? max : v)); };
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* u = line_of(image.planes[1], y);
        std::uint8_t* v = line_of(image.planes[2], y);
        for (int x = 0; x < image.width; ++x) {
            // Both old values are read before either store, because each result needs the
            // unmodified u and v.
            const std::int64_t uu = load_sample<Sample>(u, x), vv = load_sample<Sample>(v, x);
            // The whole sum is divided once and truncates toward zero: -33 / 32 gives -1. The
            // SSE4.1 kernels shift instead, which rounds down, so the last digit may differ
            // between the variants.
            store_sample<Sample>(u, x, clamp(mix.k + (mix.e * uu + mix.d * vv) / div));
            store_sample<Sample>(v, x, clamp(mix.k + (mix.e * vv + mix.d * uu) / div));
        }
    }
}

} // namespace

namespace adjust_detail {

int gain_byte(float gain) noexcept
{
    const float scaled = 64.0f * gain;
    // Written as a negated test so that NaN, for which the comparison is false, also ends here and
    // never reaches the conversion.
    if (!(scaled >= 0.0f))
        return 0;
    // 3.984375 is 255/64. Infinity stops here too, so the conversion below only sees values from 0
    // to 255; a gain of 1.5 gives 96.
    if (gain > 3.984375f)
        return 255;
    return trunc_int(scaled);
}

site_gains bayer_sites(img::fourcc_t fourcc) noexcept
{
    // Green has two gains, one for the lines it shares with red and one for the lines it shares
    // with blue. The numbers index white_balance_gains.
    constexpr int r = 0, g_red = 1, b = 2, g_blue = 3;
    switch (fourcc) {
    case BA81: case BG16: case BGf0: return {{{b, g_blue}, {g_red, r}}};
    case GRBG: case BA16: case BAf0: return {{{g_red, r}, {b, g_blue}}};
    case GBRG: case GB16: case GBf0: return {{{g_blue, b}, {r, g_red}}};
    default: return {{{r, g_red}, {g_blue, b}}}; // RGGB
    }
}

gain_offset_fixed brightness_contrast_fixed(const inplace_params& params, bool sixteen_bit) noexcept
{
    if (is_zero(params.brightness) && is_zero(params.contrast))
        return {true, 64, 0};
    // A brightness that is not a number counts as zero here too.
    const float brightness = std::isnan(params.brightness) ? 0.0f : params.brightness;
    const gain_offset go = brightness_contrast_to_gain_offset(brightness, params.contrast);
    // The gain has the same unit for both depths, while the offset scales with the sample range:
    // 0.25 becomes 64 for 8-bit and 16384 for 16-bit samples.
    return {false, trunc_int(64.0f * go.gain), trunc_int((sixteen_bit ? 65536.0f : 256.0f) * go.offset)};
}

chroma_mix_fixed saturation_hue_fixed(const inplace_params& params, bool sixteen_bit) noexcept
{
    // Values that are not numbers count as the neutral ones.
    const float saturation = std::isnan(params.saturation) ? 1.0f : params.saturation;
    const float hue = std::isnan(params.hue) ? 0.0f : params.hue;
    if (saturation == 1.0f && hue == 0.0f)
        return {true, 0, 0, 0};
    // Limits saturation to 0..3.99999, so that 32 * s truncates to 127 at most and 64 * s to 255.
    float s = saturation < 3.99999f ? saturation : 3.99999f;
    s = s > 0.0f ? s : 0.0f;
    // An infinite hue would make sine and cosine not numbers.
    const chroma_mix mix = hue_saturation_to_rotation(s, std::isfinite(hue) ? hue : 0.0f);
    if (sixteen_bit)
        return {false, trunc_int(64.0f * mix.a), trunc_int(64.0f * mix.b), trunc_int(65536.0f * mix.k)};
    // A coefficient within -128..127 times a sample up to 255 stays within -32640..32385, which
    // the signed 16-bit lanes of the SSE4.1 kernel can hold.
    const auto limit = [](std::int32_t v) { return v < -128 ? -128 : (v > 127 ? 127 : v); };
    return {false, limit(trunc_int(32.0f * mix.a)), limit(trunc_int(32.0f * mix.b)), trunc_int(256.0f * mix.k)};
}

} // namespace adjust_detail

void whitebalance_bayer8(const img::img_descriptor& image, const inplace_params& params)
{
    whitebalance_int<std::uint8_t>(image, params, 255);
}

void whitebalance_bayer16(const img::img_descriptor& image, const inplace_params& params)
{
    whitebalance_int<std::uint16_t>(image, params, 65535);
}

void whitebalance_bayer_float(const img::img_descriptor& image, const inplace_params& params)
{
    if (!params.white_balance_enable)
        return;
    const float* g = params.white_balance_gains;
    // NaN counts as neutral in this test, so an image whose gains are all 1 or NaN is left alone.
    const auto is_one = [](float v) { return v == 1.0f || std::isnan(v); };
    if (is_one(g[0]) && is_one(g[1]) && is_one(g[2]) && is_one(g[3]))
        return;
    const auto sites = adjust_detail::bayer_sites(image.fourcc);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* line = line_of(image.planes[0], y);
        const float gain[2] = {g[sites.index[y & 1][0]], g[sites.index[y & 1][1]]};
        for (int x = 0; x < image.width; ++x) {
            const float v = load_sample<float>(line, x) * gain[x & 1];
            // Only the upper end is limited: 0.8 * 1.5 = 1.2 is stored as 1, but a negative
            // product is stored as it is.
            store_sample<float>(line, x, v < 1.0f ? v : 1.0f); // not-a-number gives 1
        }
    }
}

void brightness_contrast8(const img::img_descriptor& image, const inplace_params& params)
{
    brightness_contrast<std::uint8_t>(image, params, false);
}

void brightness_contrast16(const img::img_descriptor& image, const inplace_params& params)
{
    brightness_contrast<std::uint16_t>(image, params, true);
}

void saturation_hue8(const img::img_descriptor& image, const inplace_params& params)
{
    saturation_hue<std::uint8_t>(image, params, false);
}

void saturation_hue16(const img::img_descriptor& image, const inplace_params& params)
{
    saturation_hue<std::uint16_t>(image, params, true);
}

inplace_kernel c_whitebalance_lookup(img::img_type image)
{
    if (is_bayer8(image.fourcc))
        return whitebalance_bayer8;
    if (is_bayer16(image.fourcc))
        return whitebalance_bayer16;
    if (is_bayer_float(image.fourcc))
        return whitebalance_bayer_float;
    return nullptr;
}

// YU8p and YUGp share the kernels of Y800 and Y16, since these change plane 0 alone and leave the
// chroma planes as they are.
inplace_kernel c_brightness_contrast_lookup(img::img_type image)
{
    if (image.fourcc == Y800 || image.fourcc == YU8p)
        return brightness_contrast8;
    if (image.fourcc == Y16 || image.fourcc == YUGp)
        return brightness_contrast16;
    return nullptr;
}

inplace_kernel c_saturation_hue_lookup(img::img_type image)
{
    if (image.fourcc == YU8p)
        return saturation_hue8;
    if (image.fourcc == YUGp)
        return saturation_hue16;
    return nullptr;
}

inplace_kernel sse41_whitebalance_lookup(img::img_type image)
{
    if (image.width < 16)
        return nullptr;
    if (is_bayer8(image.fourcc))
        return sse41_whitebalance_bayer8;
    if (is_bayer16(image.fourcc))
        return sse41_whitebalance_bayer16;
    return nullptr;
}

inplace_kernel avx2_whitebalance_lookup(img::img_type image)
{
    // Unlike the SSE4.1 lookup, this one has no 16-bit kernel to offer and answers null for those
    // formats.
    if (image.width < 32 || !is_bayer8(image.fourcc))
        return nullptr;
    return avx2_whitebalance_bayer8;
}

inplace_kernel sse41_brightness_contrast_lookup(img::img_type image)
{
    if (image.width < 16)
        return nullptr;
    if (image.fourcc == Y800 || image.fourcc == YU8p)
        return sse41_brightness_contrast8;
    if (image.fourcc == Y16 || image.fourcc == YUGp)
        return sse41_brightness_contrast16;
    return nullptr;
}

inplace_kernel sse41_saturation_hue_lookup(img::img_type image)
{
    if (image.width < 16)
        return nullptr;
    if (image.fourcc == YU8p)
        return sse41_saturation_hue8;
    if (image.fourcc == YUGp)
        return sse41_saturation_hue16;
    return nullptr;
}

} // namespace img_filter

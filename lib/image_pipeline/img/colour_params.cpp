/*
 * Folds demosaicing, white balance, an optional colour matrix, contrast, brightness, hue and
 * saturation into one set of filter weights and offsets for each of four Bayer sites. The colour
 * steps are first multiplied into a single 3 x 3 matrix with three offsets, for either YUV or RGB
 * output. That matrix then mixes the red, green and blue interpolation weights of each site, so a
 * single filter both interpolates and corrects the colour.
 */
#include "image_pipeline/img/colour_params.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace img_filter {

// Gradient-corrected linear interpolation (Malvar, He, Cutler), except that
// green at a green site is filtered as well.
const float demosaic_interp_weights[4][3][6] = {
    {{12, 0, -3, 0, 4, -3}, {8, 4, -2, 4, 0, -2}, {16, 0, 0, 0, 0, 0}},
    {{10, 0, 1, 8, -2, -2}, {12, 0, -1, 0, 2, -1}, {10, 8, -2, 0, -2, 1}},
    {{10, 8, -2, 0, -2, 1}, {12, 0, -1, 0, 2, -1}, {10, 0, 1, 8, -2, -2}},
    {{16, 0, 0, 0, 0, 0}, {8, 4, -2, 4, 0, -2}, {12, 0, -3, 0, 4, -3}},
};

namespace {

// BT.601 family, full range, chroma centred on 0.5 of the range.
constexpr float k_forward[3][3] = {
    {0.299f, 0.587f, 0.114f},
    {-0.173f, -0.339f, 0.512f},
    {0.512f, -0.427f, -0.084f},
};
constexpr float k_v_to_r = 1.370705f;
constexpr float k_v_to_g = 0.698001f;
constexpr float k_u_to_g = 0.328125f;
constexpr float k_u_to_b = 1.732446f;
// Green takes -0.698001 (m - 0.5) - 0.328125 (m - 0.5), which is 0.513063 - 1.026126 m: the centre
// is the sum of the two green factors and the offset is half of it.
constexpr float k_green_offset = 0.513063f;
constexpr float k_green_centre = 1.026126f;

} // namespace

gain_offset brightness_contrast_to_gain_offset(float brightness, float contrast) noexcept
{
    float c = std::min(contrast, 2.0f);
    c = std::max(c, -2.0f);
    float b = std::min(brightness, 1.0f);
    b = std::max(b, -1.0f);
    // The offsets hold mid-grey in place. At brightness 0, contrast 1 gives 2 x 0.5 - 0.5 = 0.5
    // and contrast -1 gives 0.5 x 0.5 + 0.25 = 0.5.
    if (c > 0)
        return {1.0f + c, b + c * -0.5f};
    if (c < 0)
        return {1.0f + 0.5f * c, b + c * -0.25f};
    return {1.0f, b};
}

chroma_mix hue_saturation_to_rotation(float saturation, float hue) noexcept
{
    const float angle = hue * 3.1415927f;
    const float a = saturation * std::cos(angle);
    const float b = saturation * std::sin(angle);
    // The constant keeps neutral chroma neutral: 0.5 a + 0.5 b + k comes to 0.5 whatever a and b
    // are.
    return {a, b, (1.0f - (a + b)) * 0.5f};
}

void mat3_multiply(float* out, const float* a, const float* b) noexcept
{
    // The products are summed up in out itself, so it must not overlap a or b.
    for (int i = 0; i < 9; ++i)
        out[i] = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                out[r * 3 + c] = out[r * 3 + c] + a[r * 3 + k] * b[k * 3 + c];
}

bool is_yuv_destination(img::fourcc_t fourcc) noexcept
{
    using namespace img::fcc;
    switch (fourcc) {
    case IYU2: case Y411: case Y412: case YUY2: case UYVY: case I420:
    case YV12: case NV12: case YU8p: case YUGp: case YUfp:
        return true;
    default:
        return false;
    }
}

void make_step_color_matrix(site_kernels& out, const transform::transform_params& params,
                            img::fourcc_t destination, float range) noexcept
{
    make_color_kernels(out, params, is_yuv_destination(destination), range);
}

void make_color_kernels(site_kernels& out, const transform::transform_params& params, bool yuv,
                        float range) noexcept
{
    out = site_kernels{};
    const gain_offset go = brightness_contrast_to_gain_offset(params.brightness, params.contrast);
    const chroma_mix mix = hue_saturation_to_rotation(params.saturation, params.hue);
    const float m = (mix.a + mix.b) / 2 + mix.k;

    // The first green gain is not used: one gain per colour, the blue-row green's.
    const float gains[9] = {
        params.white_balance_gains[0], 0, 0,
        0, params.white_balance_gains[3], 0,
        0, 0, params.white_balance_gains[2],
    };
    // The right-hand matrix acts first, so the colour matrix sees the demosaiced colour and the
    // gains then scale its results.
    float c[9];
    if (params.color_matrix_enable)
        mat3_multiply(c, gains, params.color_matrix);
    else
        std::copy(std::begin(gains), std::end(gains), c);

    float a[9];
    float o[3];
    for (int j = 0; j < 3; ++j) {
        const float y = k_forward[0][j] * go.gain;
        const float u = mix.a * k_forward[1][j] + mix.b * k_forward[2][j];
        const float v = mix.a * k_forward[2][j] + mix.b * k_forward[1][j];
        if (yuv) {
            a[0 + j] = y;
            a[3 + j] = u;
            a[6 + j] = v;
        } else {
            a[0 + j] = y + k_v_to_r * v;
            a[3 + j] = y - k_v_to_g * v - k_u_to_g * u;
            a[6 + j] = y + k_u_to_b * u;
        }
    }
    if (yuv) {
        o[0] = go.offset;
        o[1] = m;
        o[2] = m;
    } else {
        o[0] = go.offset + k_v_to_r * (m - 0.5f);
        o[1] = go.offset + k_green_offset - k_green_centre * m;
        o[2] = go.offset + k_u_to_b * (m - 0.5f);
    }

    float f[9];
    mat3_multiply(f, a, c);
    for (int s = 0; s < 4; ++s) {
        const auto& w = demosaic_interp_weights[s];
        for (int r = 0; r < 3; ++r) {
            // The interpolation weights are in sixteenths: 16 x 0.0625 = 1 passes a tap on in
            // full.
            for (int t = 0; t < 6; ++t)
                out.sites[s].taps[r][t] = (f[r * 3 + 0] * w[0][t] + f[r * 3 + 1] * w[1][t] + f[r * 3 + 2] * w[2][t]) * 0.0625f;
            // Offsets are fractions of full range until here; with a range of 255 a chroma offset
            // of 0.5 becomes 127.5.
            out.sites[s].offsets[r] = o[r] * range;
        }
    }
}

} // namespace img_filter

#pragma once
// The parameter records that colour operations and kernels receive, and the
// colour maths they share: brightness/contrast to gain and offset,
// saturation/hue to a chroma mixing pair, and the per-Bayer-site demosaic
// coefficients with the whole colour transform folded in. Kernels of outside
// filter libraries receive these records by address, so their byte layouts
// are fixed.

#include <cstddef>
#include <cstdint>

#include "image_pipeline/img/fourcc.h"

namespace img_filter {

struct pwl_lut; // the PWL decoding tables of a stream

// Tone-mapping values of one frame.
struct tonemapping_factors {
    float intensity = 0;
    float global_brightness = 0;
    float mean = 0;
    float key = 0;
    float scale = 0;
    float offset = 0;
};

namespace transform {

// Parameters of the two-image colour kernels (demosaicing, polarization
// views, float and PWL conversions).
struct transform_params {
    std::uint8_t white_balance_enable = 0;
    float white_balance_gains[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // red, first green, blue, second green
    std::uint32_t reserved = 0;
    const img_filter::pwl_lut* pwl_lut = nullptr;
    float float_to_8bit_gain = 0; // dB
    std::int32_t polarization_mode = 0;
    std::uint8_t edge_demosaic_fix = 0;
    std::uint8_t color_matrix_enable = 0;
    float color_matrix[9] = {}; // row-major, rows R, G, B; used only when enabled
    float contrast = 0;
    float brightness = 0;
    float saturation = 1.0f;
    float hue = 0; // half turns
};

static_assert(sizeof(transform_params) == 96);
static_assert(offsetof(transform_params, white_balance_gains) == 4);
static_assert(offsetof(transform_params, pwl_lut) == 24);
static_assert(offsetof(transform_params, float_to_8bit_gain) == 32);
static_assert(offsetof(transform_params, polarization_mode) == 36);
static_assert(offsetof(transform_params, edge_demosaic_fix) == 40);
static_assert(offsetof(transform_params, color_matrix_enable) == 41);
static_assert(offsetof(transform_params, color_matrix) == 44);
static_assert(offsetof(transform_params, contrast) == 80);
static_assert(offsetof(transform_params, brightness) == 84);
static_assert(offsetof(transform_params, saturation) == 88);
static_assert(offsetof(transform_params, hue) == 92);

} // namespace transform

// Parameters of the in-place kernels and of the sharpness/denoise kernel.
struct inplace_params {
    std::uint8_t white_balance_enable = 0;
    float white_balance_gains[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float saturation = 1.0f;
    float hue = 0;
    float brightness = 0;
    float contrast = 0;
    std::uint32_t reserved = 0;
    const img_filter::tonemapping_factors* tonemapping_factors = nullptr;
    void* work_context = nullptr;
    void* scratch = nullptr;
    std::uint64_t scratch_bytes = 0;
    std::int32_t sharpness = 0;
    std::int32_t denoise = 0;
};

static_assert(sizeof(inplace_params) == 80);
static_assert(offsetof(inplace_params, white_balance_gains) == 4);
static_assert(offsetof(inplace_params, saturation) == 20);
static_assert(offsetof(inplace_params, hue) == 24);
static_assert(offsetof(inplace_params, brightness) == 28);
static_assert(offsetof(inplace_params, contrast) == 32);
static_assert(offsetof(inplace_params, tonemapping_factors) == 40);
static_assert(offsetof(inplace_params, work_context) == 48);
static_assert(offsetof(inplace_params, scratch) == 56);
static_assert(offsetof(inplace_params, scratch_bytes) == 64);
static_assert(offsetof(inplace_params, sharpness) == 72);
static_assert(offsetof(inplace_params, denoise) == 76);

// Bayer sites, in the order of site_kernels::sites.
enum bayer_site : int {
    site_blue = 0,
    site_green_blue_row = 1,
    site_green_red_row = 2,
    site_red = 3,
};

// The demosaic coefficients of one Bayer site: output channel r is
// sum over t of taps[r][t] * (sum of tap group t) + offsets[r]. Tap groups:
// centre, horizontal pair, horizontal outer pair, vertical pair, diagonal
// four, vertical outer pair.
struct site_kernel {
    float taps[3][6];
    float offsets[3];
};

struct site_kernels {
    site_kernel sites[4];
};

static_assert(sizeof(site_kernels) == 336);

// The fixed interpolation weights in sixteenths, [site][colour R, G, B][tap group].
extern const float demosaic_interp_weights[4][3][6];

struct gain_offset {
    float gain;
    float offset;
};

// u' = a*u + b*v + k, v' = b*u + a*v + k on chroma in [0, 1].
struct chroma_mix {
    float a;
    float b;
    float k;
};

gain_offset brightness_contrast_to_gain_offset(float brightness, float contrast) noexcept;
chroma_mix hue_saturation_to_rotation(float saturation, float hue) noexcept;

// out = a * b for row-major 3x3 matrices; out must not alias a or b.
void mat3_multiply(float* out, const float* a, const float* b) noexcept;

// True for the FourCCs whose output rows are Y, U, V rather than R, G, B.
bool is_yuv_destination(img::fourcc_t fourcc) noexcept;

// Folds white balance (gains red, second green, blue), the colour matrix,
// contrast, brightness, saturation, hue and the output colour space into
// the four site kernels; `range` is 255 for 8-bit and 65535 for 16-bit output.
void make_step_color_matrix(site_kernels& out, const transform::transform_params& params,
                            img::fourcc_t destination, float range) noexcept;
void make_color_kernels(site_kernels& out, const transform::transform_params& params, bool yuv,
                        float range) noexcept;

} // namespace img_filter

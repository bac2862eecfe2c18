#pragma once
// In-place colour adjustments of one image (slots whitebalance,
// brightness_contrast and saturation_hue): white balance of Bayer mosaics,
// gain and offset of mono or luma planes, chroma mixing of planar YUV.

#include <cstdint>

#include "image_pipeline/kernels/filter_function_set.h"

namespace img_filter {

inplace_kernel c_whitebalance_lookup(img::img_type image);
inplace_kernel c_brightness_contrast_lookup(img::img_type image);
inplace_kernel c_saturation_hue_lookup(img::img_type image);
// Width at least 16: the kernels end every line with one register-wide block.
inplace_kernel sse41_whitebalance_lookup(img::img_type image);
inplace_kernel sse41_brightness_contrast_lookup(img::img_type image);
inplace_kernel sse41_saturation_hue_lookup(img::img_type image);
// 8-bit Bayer only, width at least 32.
inplace_kernel avx2_whitebalance_lookup(img::img_type image);

void whitebalance_bayer8(const img::img_descriptor& image, const inplace_params& params);
void whitebalance_bayer16(const img::img_descriptor& image, const inplace_params& params);
void whitebalance_bayer_float(const img::img_descriptor& image, const inplace_params& params);
void brightness_contrast8(const img::img_descriptor& image, const inplace_params& params);
void brightness_contrast16(const img::img_descriptor& image, const inplace_params& params);
void saturation_hue8(const img::img_descriptor& image, const inplace_params& params);
void saturation_hue16(const img::img_descriptor& image, const inplace_params& params);

void sse41_whitebalance_bayer8(const img::img_descriptor& image, const inplace_params& params);
void sse41_whitebalance_bayer16(const img::img_descriptor& image, const inplace_params& params);
void sse41_brightness_contrast8(const img::img_descriptor& image, const inplace_params& params);
void sse41_brightness_contrast16(const img::img_descriptor& image, const inplace_params& params);
void sse41_saturation_hue8(const img::img_descriptor& image, const inplace_params& params);
void sse41_saturation_hue16(const img::img_descriptor& image, const inplace_params& params);

// The SSE4.1 kernel's bytes, 32 samples at a time.
void avx2_whitebalance_bayer8(const img::img_descriptor& image, const inplace_params& params);

// Fixed-point coefficients, derived per call and shared by both variants.
namespace adjust_detail {

// Gain byte in units of 1/64: 0 for a negative or not-a-number gain, 255
// above 255/64.
int gain_byte(float gain) noexcept;

// Gain indices (0 red, 1 green on red lines, 2 blue, 3 green on blue lines)
// of the even and odd columns of even (row 0) and odd (row 1) lines.
struct site_gains {
    int index[2][2];
};
site_gains bayer_sites(img::fourcc_t fourcc) noexcept;

struct gain_offset_fixed {
    bool unchanged; // brightness and contrast both zero
    std::int32_t gain;   // units of 1/64
    std::int32_t offset; // units of 1/256 (8-bit) or 1/65536 (16-bit)
};
gain_offset_fixed brightness_contrast_fixed(const inplace_params& params, bool sixteen_bit) noexcept;

struct chroma_mix_fixed {
    bool unchanged; // saturation 1 and hue 0
    std::int32_t e, d, k;
};
chroma_mix_fixed saturation_hue_fixed(const inplace_params& params, bool sixteen_bit) noexcept;

} // namespace adjust_detail

} // namespace img_filter
